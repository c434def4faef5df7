#include "toolkit/app.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl2.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/process.h"
#include "toolkit/dialogs.h"
#include "toolkit/frame.h"
#include "toolkit/gl_upload_state.h"
#include "toolkit/glyphs.h"
#include "toolkit/png.h"
#include "toolkit/selections.h"
#include "toolkit/text_layout.h"

namespace tolvo::toolkit {

namespace {

// Frame and timer waits of the UI loop: short real waits on the monotonic clock, which never steps.
using SteadyClock = std::chrono::steady_clock;

// Frames drawn after each wake-up: ImGui needs one to see a press and one more to see its release.
constexpr int kSettleFrames = 3;

// Latin with Latin-1, Cyrillic, General Punctuation, letter-like symbols, arrows, the few
// mathematical operators texts use ("∞", "−", "√", "≈", "≠", "≤", "≥") and geometric shapes ("●",
// "○", "□"): every character of the client's own texts, so that its first frame needs no second
// bake. Any other character joins the atlas when a text shows it.
// U+FFFD is left out: its code would stretch every face's lookup tables to 64K entries.
const ImWchar kGlyphRanges[] = {0x0020, 0x00FF, 0x0400, 0x04FF, 0x2000, 0x206F, 0x2100, 0x214F, 0x2190,
                                0x21FF, 0x2212, 0x2212, 0x221A, 0x221A, 0x221E, 0x221E, 0x2248, 0x2248,
                                0x2260, 0x2260, 0x2264, 0x2265, 0x25A0, 0x25FF, 0};
// Drawn for every character that no face of the machine has.
constexpr ImWchar kReplacementMark = 0x25A1;

// Makes the replacement mark the face's fallback, width included, in place of ImGui's "?".
void useReplacementMark(ImFont* f) {
  const ImFontGlyph* mark = f->FindGlyphNoFallback(kReplacementMark);
  if (!mark) return;
  f->FallbackChar = kReplacementMark;
  f->FallbackGlyph = mark;
  f->FallbackAdvanceX = mark->AdvanceX;
  for (int c = 0; c < f->IndexAdvanceX.Size; ++c)
    if (c >= f->IndexLookup.Size || f->IndexLookup[c] == static_cast<ImWchar>(-1))
      f->IndexAdvanceX[c] = mark->AdvanceX;
}

App* gCurrent = nullptr;
// The application that post() hands calls to: gone before the application starts to go.
std::mutex gPostMu;
App* gPostTarget = nullptr;

// Reads go through the toolkit's own display connection: GLFW's read waits for the owner without
// a limit, on the UI thread. Writes stay GLFW's, which answers other programs' reads from its loop.
class SystemClipboard final : public Clipboard {
 public:
  App* app = nullptr;
  GLFWwindow* win = nullptr;
  Selections* selections = nullptr;
  void content(std::function<void(std::string)> done) override {
    if (!selections) return app->runOnUI([done = std::move(done)] { done({}); });
    selections->readClipboard([a = app, done = std::move(done)](std::string text) {
      a->runOnUI([done, text = std::move(text)] { done(text); });
    });
  }
  void setContent(std::string text) override {
    if (win) glfwSetClipboardString(win, text.c_str());
  }
};

// ImGui's own paste would read through GLFW; the entry hands it the text it has read instead.
const char* noClipboardText(void*) {
  return nullptr;
}

void ignoreGlfwError(int, const char*) {}

void bump(GLFWwindow* w);

}  // namespace

struct App::Impl {
  std::string id;
  GLFWwindow* win = nullptr;
  std::shared_ptr<const Theme> theme = defaultTheme();
  Variant variant = Variant::Dark;
  std::unique_ptr<Window> window;
  SystemClipboard clipboard;
  std::unique_ptr<Selections> selections;

  std::mutex queueMu;
  std::deque<std::function<void()>> queue;
  std::atomic<bool> quit{false};
  std::atomic<uint64_t> frames{0};
  std::atomic<bool> waiting{false};
  uint64_t inputEvents = 0;
  // A shortcut pressed and released before the next frame would never reach ImGui 1.86, which
  // only sees which keys are down; such keys count as down for one frame.
  // The modifiers held at the press travel with it, since they may be released in the same batch.
  std::vector<std::pair<int, int>> keysJustPressed;

  void holdJustPressedKeys() {
    ImGuiIO& io = ImGui::GetIO();
    for (auto [k, mods] : keysJustPressed) {
      io.KeysDown[k] = true;
      if (mods & GLFW_MOD_CONTROL) io.KeyCtrl = true;
      if (mods & GLFW_MOD_SHIFT) io.KeyShift = true;
      if (mods & GLFW_MOD_ALT) io.KeyAlt = true;
      if (mods & GLFW_MOD_SUPER) io.KeySuper = true;
    }
  }

  void releaseHeldKeys() {
    if (keysJustPressed.empty()) return;
    ImGuiIO& io = ImGui::GetIO();
    auto down = [&](int k) { return glfwGetKey(win, k) == GLFW_PRESS; };
    for (auto [k, mods] : keysJustPressed) io.KeysDown[k] = down(k);
    io.KeyCtrl = down(GLFW_KEY_LEFT_CONTROL) || down(GLFW_KEY_RIGHT_CONTROL);
    io.KeyShift = down(GLFW_KEY_LEFT_SHIFT) || down(GLFW_KEY_RIGHT_SHIFT);
    io.KeyAlt = down(GLFW_KEY_LEFT_ALT) || down(GLFW_KEY_RIGHT_ALT);
    io.KeySuper = down(GLFW_KEY_LEFT_SUPER) || down(GLFW_KEY_RIGHT_SUPER);
    keysJustPressed.clear();
    framesPending = std::max(framesPending, 1);
  }

  // ImGui 1.86 reads the buttons once a frame, so presses and releases read in one poll would
  // merge into one click at the pointer's latest place; each edge gets a frame of its own here,
  // at the place the pointer had when it came.
  struct MouseEdge {
    int button;
    bool down;
    double x, y;
  };
  std::deque<MouseEdge> mouseEdges;
  std::optional<std::pair<double, double>> lastPointer;

  void noteMouseButton(int button, int action) {
    if (button < 0 || button >= ImGuiMouseButton_COUNT) return;
    auto [x, y] = lastPointer.value_or(std::pair<double, double>{});
    if (!lastPointer) glfwGetCursorPos(win, &x, &y);
    mouseEdges.push_back({button, action == GLFW_PRESS, x, y});
  }

  void applyMouseEdges() {
    if (mouseEdges.empty()) return;
    ImGuiIO& io = ImGui::GetIO();
    // While edges wait, a button stays as ImGui saw it last frame unless one of them moves it.
    for (int b = 0; b < ImGuiMouseButton_COUNT; ++b) io.MouseDown[b] = io.MouseDownDuration[b] >= 0;
    std::array<bool, ImGuiMouseButton_COUNT> moved{};
    while (!mouseEdges.empty() && !moved[mouseEdges.front().button]) {
      const MouseEdge e = mouseEdges.front();
      mouseEdges.pop_front();
      moved[e.button] = true;
      io.MouseDown[e.button] = e.down;
      io.MousePos = ImVec2(float(e.x), float(e.y));
    }
    if (!mouseEdges.empty()) framesPending = std::max(framesPending, 1);
  }

  std::vector<std::function<void()>> later;
  int framesPending = kSettleFrames;
  std::optional<SteadyClock::time_point> timer;
  bool closeRequested = false;
  bool fixedSize = false;

  // Fonts are baked per style and pixel size on first use, between frames.
  std::map<std::pair<int, int>, ImFont*> fonts;
  std::vector<std::pair<int, int>> wanted;
  bool fontsDirty = false;
  // Ours, not the context's, so that it can be baked before the context exists.
  std::unique_ptr<ImFontAtlas> atlas;
  GLuint fontTexture = 0;
  // The characters beyond the baked ranges; made before the first frame, after the first bake.
  std::unique_ptr<Glyphs> glyphs;
  // The baker reads each face's ranges until the next bake.
  std::vector<std::vector<ImWchar>> ranges;
  bool popupsChanged = false;

  float scale() const {
    float x = 1, y = 1;
    if (win) glfwGetWindowContentScale(win, &x, &y);
    return x > 0 ? x : 1;
  }

  // The glyphs of every wanted style and size, into atlas; fonts gets the faces that loaded. With
  // glyphs, each face also gets the characters shown texts asked for since: baked from its own
  // font where that has them, else drawn from the face that does.
  static void bakeFonts(ImFontAtlas& atlas, const Theme& theme,
                        const std::vector<std::pair<int, int>>& wanted,
                        std::map<std::pair<int, int>, ImFont*>& fonts, Glyphs* glyphs = nullptr,
                        std::vector<std::vector<ImWchar>>* ranges = nullptr) {
    atlas.Clear();
    fonts.clear();
    struct Drawn {
      ImFont* font;
      int rect;
      RenderedGlyph glyph;
    };
    std::vector<Drawn> drawn;
    if (ranges) ranges->clear();
    for (auto key : wanted) {
      const auto style = static_cast<TextStyle>(key.first);
      FontData data = theme.font(style);
      if (!data.Data) continue;
      ImFontConfig cfg;
      cfg.FontDataOwnedByAtlas = false;  // the bytes live in the executable
      cfg.OversampleH = 2;
      cfg.OversampleV = 1;
      const ImWchar* faceRanges = kGlyphRanges;
      std::vector<ImWchar> baked;
      std::vector<RenderedGlyph> extra;
      if (glyphs && ranges) {
        glyphs->extrasFor(style, key.second, baked, extra);
        if (!baked.empty()) {
          std::vector<ImWchar> r(std::begin(kGlyphRanges), std::end(kGlyphRanges) - 1);
          for (ImWchar c : baked) r.push_back(c), r.push_back(c);
          r.push_back(0);
          ranges->push_back(std::move(r));
          faceRanges = ranges->back().data();
        }
      }
      ImFont* f =
          atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(data.Data), static_cast<int>(data.Size),
                                     static_cast<float>(key.second), &cfg, faceRanges);
      if (!f) continue;
      fonts[key] = f;
      for (auto& g : extra) {
        int rect = atlas.AddCustomRectFontGlyph(f, g.Char, std::max(1, g.W), std::max(1, g.H), g.Advance,
                                                ImVec2(g.OffX, g.OffY));
        drawn.push_back({f, rect, std::move(g)});
      }
    }
    atlas.Build();
    for (const Drawn& d : drawn) {
      const ImFontAtlasCustomRect* r = atlas.GetCustomRectByIndex(d.rect);
      for (int y = 0; y < d.glyph.H; ++y)
        std::copy_n(d.glyph.Alpha.data() + size_t(y) * d.glyph.W, d.glyph.W,
                    atlas.TexPixelsAlpha8 + size_t(r->Y + y) * atlas.TexWidth + r->X);
      // Drawn glyphs hang from the baseline; the baked ones from the top of the line.
      if (auto* g = const_cast<ImFontGlyph*>(d.font->FindGlyphNoFallback(d.glyph.Char))) {
        const float ascent = std::round(d.font->Ascent);
        g->Y0 += ascent, g->Y1 += ascent;
      }
    }
    for (auto& [key, f] : fonts) useReplacementMark(f);
  }

  // The atlas goes to the GPU as one alpha channel: the renderer modulates the vertex colour by
  // it, so the picture is the same as with RGBA at a quarter of the memory. The CPU copy is freed.
  void uploadFonts() {
    ImGuiIO& io = ImGui::GetIO();
    io.FontDefault = fonts.empty() ? nullptr : fonts.begin()->second;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
    if (fontTexture) glDeleteTextures(1, &fontTexture);
    fontTexture = newTexture(w, h, GL_ALPHA, pixels);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(fontTexture)));
    io.Fonts->ClearTexData();
  }

  void rebuildFonts() {
    bakeFonts(*ImGui::GetIO().Fonts, *theme, wanted, fonts, glyphs.get(), &ranges);
    uploadFonts();
    fontsDirty = false;
  }

  ImFont* font(TextStyle style, float px) {
    std::pair<int, int> key{static_cast<int>(style), std::max(6, static_cast<int>(std::lround(px)))};
    if (auto it = fonts.find(key); it != fonts.end()) return it->second;
    if (std::find(wanted.begin(), wanted.end(), key) == wanted.end()) {
      wanted.push_back(key);
      fontsDirty = true;
      framesPending = std::max(framesPending, 2);
    }
    // Until the next frame bakes it, the nearest size of the same style stands in.
    ImFont* best = nullptr;
    int bestDist = 1 << 30;
    for (auto& [k, f] : fonts) {
      int d = std::abs(k.second - key.second) + (k.first == key.first ? 0 : 1000);
      if (d < bestDist) bestDist = d, best = f;
    }
    return best ? best : ImGui::GetFont();
  }

  void applyStyle(Frame& f) {
    ImGuiStyle& s = ImGui::GetStyle();
    s.WindowPadding = ImVec2(0, 0);
    s.WindowRounding = f.size("inputRadius");
    s.WindowBorderSize = 1;
    s.PopupRounding = f.size("inputRadius");
    s.FrameRounding = f.size("inputRadius");
    s.FrameBorderSize = f.size("inputBorder");
    s.ScrollbarSize = f.size("scrollBar");
    s.ScrollbarRounding = f.size("scrollBar") / 2;
    s.ItemSpacing = ImVec2(f.size("padding"), f.size("lineSpacing"));
    s.WindowMinSize = ImVec2(1, 1);
    auto c = [&](ImGuiCol idx, const char* name) {
      s.Colors[idx] = ImGui::ColorConvertU32ToFloat4(f.col(name));
    };
    c(ImGuiCol_Text, "foreground");
    c(ImGuiCol_TextDisabled, "disabled");
    c(ImGuiCol_WindowBg, "background");
    c(ImGuiCol_PopupBg, "menuBackground");
    c(ImGuiCol_Border, "inputBorder");
    c(ImGuiCol_FrameBg, "inputBackground");
    c(ImGuiCol_FrameBgHovered, "inputBackground");
    c(ImGuiCol_FrameBgActive, "inputBackground");
    c(ImGuiCol_Button, "inputBackground");
    c(ImGuiCol_ButtonHovered, "hover");
    c(ImGuiCol_ButtonActive, "pressed");
    c(ImGuiCol_Header, "selection");
    c(ImGuiCol_HeaderHovered, "hover");
    c(ImGuiCol_HeaderActive, "pressed");
    c(ImGuiCol_ScrollbarBg, "background");
    c(ImGuiCol_ScrollbarGrab, "scrollBar");
    c(ImGuiCol_ScrollbarGrabHovered, "scrollBar");
    c(ImGuiCol_ScrollbarGrabActive, "primary");
    c(ImGuiCol_TextSelectedBg, "selection");
    c(ImGuiCol_NavHighlight, "focus");
    c(ImGuiCol_ModalWindowDimBg, "overlayBackground");
    c(ImGuiCol_ResizeGrip, "inputBorder");
    c(ImGuiCol_ResizeGripHovered, "primary");
    c(ImGuiCol_ResizeGripActive, "focus");
    c(ImGuiCol_Separator, "separator");
  }

  void drawDialogs(Frame& f, std::vector<std::shared_ptr<Dialog>>& list, size_t i) {
    if (i >= list.size()) return;
    Dialog& d = *list[i];
    char id[40];
    std::snprintf(id, sizeof id, "##dialog%p", static_cast<void*>(&d));
    ImGuiIO& io = ImGui::GetIO();
    if (!d.closing_ && !ImGui::IsPopupOpen(id)) {
      ImGui::OpenPopup(id);
      popupsChanged = true;  // a popup shows from its second frame on
    }
    float margin = f.size("padding") * 2;
    ImVec2 maxSize(std::max(1.f, io.DisplaySize.x - 2 * margin),
                   std::max(1.f, io.DisplaySize.y - 2 * margin));
    ImVec2 want;
    if (d.sizeChanged_) {
      want = ImVec2(f.px(d.size_.W), f.px(d.size_.H));
    } else {
      float w = std::clamp(d.root()->measure(f, 1e9f).W, f.px(260), std::min(f.px(420), maxSize.x));
      want = ImVec2(w, d.root()->measure(f, w).H);
    }
    want = ImVec2(std::min(want.x, maxSize.x), std::min(want.y, maxSize.y));
    ImGuiCond cond = (d.sizeChanged_ || !d.resizable_) ? ImGuiCond_Always : ImGuiCond_Appearing;
    d.sizeChanged_ = false;
    ImGui::SetNextWindowSize(want, cond);
    ImGui::SetNextWindowSizeConstraints(ImVec2(std::min(f.px(120), maxSize.x), std::min(f.px(80), maxSize.y)),
                                        maxSize);
    ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x / 2, io.DisplaySize.y / 2), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
    ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoSavedSettings |
                             ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar;
    if (!d.resizable_) flags |= ImGuiWindowFlags_NoResize;
    if (ImGui::BeginPopupModal(id, nullptr, flags)) {
      if (d.closing_) {
        ImGui::CloseCurrentPopup();
      } else if (ImGui::IsWindowAppearing()) {
        // ImGui places an appearing popup only in the next frame; nothing is drawn (or hit) before.
        popupsChanged = true;
      } else {
        ImDrawList* outer = f.dl();
        f.setDrawList(ImGui::GetWindowDrawList());
        ImVec2 p = ImGui::GetWindowPos(), s = ImGui::GetWindowSize();
        d.root()->draw(f, {p.x, p.y, s.x, s.y});
        drawDialogs(f, list, i + 1);
        f.setDrawList(outer);
      }
      ImGui::EndPopup();
    }
  }

  void frame(App& app) {
    glyphs->trim();
    if (fontsDirty) rebuildFonts();
    // The renderer's own NewFrame only makes its RGBA font texture, which the alpha one replaces.
    ImGui_ImplGlfw_NewFrame();
    applyMouseEdges();
    holdJustPressedKeys();
    ImGui::NewFrame();
    // ImGui fades the dimming in over frame time; a window that draws on demand has no such time.
    ImGui::GetCurrentContext()->DimBgRatio = 1.f;
    ImGuiIO& io = ImGui::GetIO();
    Frame f(app, scale(), variant, *theme, nullptr);
    f.frameNo = frames.load() + 1;
    applyStyle(f);
    ImGui::PushFont(font(TextStyle::Regular, f.size("text")));
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
    ImGui::Begin("##main", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::PopStyleVar(2);
    f.setDrawList(ImGui::GetWindowDrawList());
    if (window->content_) window->content_->draw(f, {0, 0, io.DisplaySize.x, io.DisplaySize.y});
    ImGui::End();
    // Outside the main window's Begin, so that ImGui dims the window behind a modal.
    drawDialogs(f, window->dialogs_, 0);
    ImGui::PopFont();
    // Characters that this frame showed as the mark and some face has: baked before the next one.
    if (glyphs->takeAtlasChange()) fontsDirty = true, framesPending = std::max(framesPending, 1);
    auto& dl = window->dialogs_;
    auto gone = std::remove_if(dl.begin(), dl.end(), [](const auto& d) { return d->closing_; });
    if (gone != dl.end()) popupsChanged = true;
    dl.erase(gone, dl.end());
    ImGui::Render();
    int fw = 0, fh = 0;
    glfwGetFramebufferSize(win, &fw, &fh);
    glViewport(0, 0, fw, fh);
    Color bg = theme->color("background", variant);
    glClearColor(bg.R / 255.f, bg.G / 255.f, bg.B / 255.f, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(win);
    releaseHeldKeys();
    frames.fetch_add(1);
  }

  void drainQueue() {
    // Calls posted while draining run in this same pass, so a burst lands in one frame.
    for (int pass = 0; pass < 16; ++pass) {
      std::deque<std::function<void()>> batch;
      {
        std::lock_guard lock(queueMu);
        batch.swap(queue);
      }
      if (batch.empty()) break;
      for (auto& fn : batch)
        if (fn) fn();
    }
  }

  bool runLater() {
    bool ran = false;
    while (!later.empty()) {
      auto batch = std::move(later);
      later.clear();
      for (auto& fn : batch) fn(), ran = true;
    }
    return ran;
  }
};

namespace {
void bump(GLFWwindow* w) {
  ++static_cast<App::Impl*>(glfwGetWindowUserPointer(w))->inputEvents;
}
}  // namespace

// ---- Frame

Color Frame::color(const ColorRef& c) const {
  if (c.Fixed) return *c.Fixed;
  return theme_.color(c.Name, variant_);
}

ImU32 Frame::col(const ColorRef& c) const {
  return toU32(color(c));
}

ImFont* Frame::font(TextStyle style, float px) {
  return app_.impl().font(style, px);
}

void Frame::later(std::function<void()> fn) {
  app_.impl().later.push_back(std::move(fn));
}

ImVec2 Frame::textSize(TextStyle style, float px, std::string_view text, float wrap) {
  TextLayout l = layoutText(*app_.impl().glyphs, style, font(style, px), px, text, wrap);
  return ImVec2(l.Width, l.height());
}

void Frame::text(ImVec2 pos, float w, int align, TextStyle style, float px, ImU32 col, std::string_view text,
                 float wrap) {
  ImFont* f = font(style, px);
  drawText(dl_, f, layoutText(*app_.impl().glyphs, style, f, px, text, wrap), pos, w, align, col);
}

void Frame::noteGlyphs(TextStyle style, float px, std::string_view text) {
  layoutText(*app_.impl().glyphs, style, font(style, px), px, text);
}

// ---- Window

void Window::setTitle(std::string title) {
  title_ = std::move(title);
  glfwSetWindowTitle(app_.impl().win, title_.c_str());
}

void Window::setIcon(const Resource& png) {
  // The application's icon is the window's: setting both with one image sends it once.
  if (png.Name == iconName_ && png.Bytes.size() == iconSize_) return;
  iconName_ = png.Name, iconSize_ = png.Bytes.size();
  auto img = decodePNG(png.Bytes);
  if (!img) return;
  GLFWimage gi{img->Width, img->Height, img->Pixels.data()};
  glfwSetWindowIcon(app_.impl().win, 1, &gi);
}

void Window::resize(Size size) {
  float s = canvasScale();
  glfwSetWindowSize(app_.impl().win, std::max(1, int(std::lround(size.W * s))),
                    std::max(1, int(std::lround(size.H * s))));
  app_.requestFrame();
}

void Window::centerOnScreen() {
  GLFWmonitor* mon = glfwGetPrimaryMonitor();
  if (!mon) return;
  int mx = 0, my = 0, mw = 0, mh = 0;
  glfwGetMonitorWorkarea(mon, &mx, &my, &mw, &mh);
  int w = 0, h = 0;
  glfwGetWindowSize(app_.impl().win, &w, &h);
  glfwSetWindowPos(app_.impl().win, mx + std::max(0, (mw - w) / 2), my + std::max(0, (mh - h) / 2));
}

void Window::show() {
  visible_ = true;
  glfwShowWindow(app_.impl().win);
  app_.requestFrame();
}

void Window::hide() {
  visible_ = false;
  glfwHideWindow(app_.impl().win);
}

void Window::requestFocus() {
  glfwFocusWindow(app_.impl().win);
  app_.requestFrame();
}

void Window::setFixedSize(bool fixed) {
  glfwSetWindowAttrib(app_.impl().win, GLFW_RESIZABLE, fixed ? GLFW_FALSE : GLFW_TRUE);
}

Size Window::canvasSize() const {
  int w = 0, h = 0;
  glfwGetWindowSize(app_.impl().win, &w, &h);
  float s = canvasScale();
  return {w / s, h / s};
}

float Window::canvasScale() const {
  return app_.impl().scale();
}

void Window::setContent(WidgetPtr content) {
  content_ = std::move(content);
  app_.requestFrame();
}

Clipboard& Window::clipboard() {
  return app_.impl().clipboard;
}

// ---- App

App::App() : impl_(std::make_unique<Impl>()) {}

base::Result<std::unique_ptr<App>> App::create(std::string id, std::shared_ptr<const Theme> theme) {
  if (gCurrent) return base::Error("приложение уже создано");
  glfwSetErrorCallback(ignoreGlfwError);
  if (!glfwInit()) return base::Error("нет доступа к дисплею");
  if (!theme) theme = defaultTheme();
  // The glyphs bake on a worker while the window and its GL context are made, which takes longer;
  // no ImGui context exists until the worker is done, so nothing else touches ImGui meanwhile.
  float monitorScale = 1;
  if (GLFWmonitor* mon = glfwGetPrimaryMonitor()) {
    float y = 1;
    glfwGetMonitorContentScale(mon, &monitorScale, &y);
    if (monitorScale <= 0) monitorScale = 1;
  }
  const int textPx = std::max(6, static_cast<int>(std::lround(theme->size("text") * monitorScale)));
  const std::vector<std::pair<int, int>> firstFonts = {{static_cast<int>(TextStyle::Regular), textPx},
                                                       {static_cast<int>(TextStyle::Bold), textPx}};
  auto atlas = std::make_unique<ImFontAtlas>();
  std::map<std::pair<int, int>, ImFont*> firstFaces;
  std::unique_ptr<Selections> selections;
  std::thread baker([&] {
    Impl::bakeFonts(*atlas, *theme, firstFonts, firstFaces);
    selections = Selections::start();
  });
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 2);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 1);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, id.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, id.c_str());
  GLFWwindow* win = glfwCreateWindow(400, 640, "", nullptr, nullptr);
  baker.join();
  if (!win) {
    glfwTerminate();
    return base::Error("не удалось создать окно OpenGL 2.1");
  }
  std::unique_ptr<App> app(new App());
  Impl& im = *app->impl_;
  im.id = std::move(id);
  im.theme = std::move(theme);
  im.atlas = std::move(atlas);
  im.wanted = firstFonts;
  im.fonts = std::move(firstFaces);
  im.glyphs = std::make_unique<Glyphs>(im.theme);
  im.win = win;
  im.clipboard.win = win;
  im.window.reset(new Window(*app));
  glfwSetWindowUserPointer(win, &im);
  glfwSetWindowCloseCallback(
      win, [](GLFWwindow* w) { static_cast<Impl*>(glfwGetWindowUserPointer(w))->closeRequested = true; });
  // Counted before ImGui's own callbacks, which chain to these: input needs settle frames.
  glfwSetCursorPosCallback(win, [](GLFWwindow* w, double x, double y) {
    bump(w);
    static_cast<Impl*>(glfwGetWindowUserPointer(w))->lastPointer = {x, y};
  });
  glfwSetMouseButtonCallback(win, [](GLFWwindow* w, int button, int action, int) {
    bump(w);
    static_cast<Impl*>(glfwGetWindowUserPointer(w))->noteMouseButton(button, action);
  });
  glfwSetScrollCallback(win, [](GLFWwindow* w, double, double) { bump(w); });
  glfwSetKeyCallback(win, [](GLFWwindow* w, int key, int, int action, int mods) {
    bump(w);
    if (action == GLFW_PRESS && key >= 0 && key < 512)
      static_cast<Impl*>(glfwGetWindowUserPointer(w))->keysJustPressed.push_back({key, mods});
  });
  glfwSetCharCallback(win, [](GLFWwindow* w, unsigned) { bump(w); });
  glfwSetCursorEnterCallback(win, [](GLFWwindow* w, int) { bump(w); });
  glfwSetWindowFocusCallback(win, [](GLFWwindow* w, int) { bump(w); });
  glfwSetWindowRefreshCallback(win, [](GLFWwindow* w) { bump(w); });
  glfwSetWindowSizeCallback(win, [](GLFWwindow* w, int, int) { bump(w); });
  glfwMakeContextCurrent(win);
  glfwSwapInterval(0);
  IMGUI_CHECKVERSION();
  ImGui::CreateContext(im.atlas.get());
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.ConfigInputTextCursorBlink = false;  // a blinking cursor would keep an idle window drawing
  ImGui_ImplGlfw_InitForOpenGL(win, true);
  io.GetClipboardTextFn = noClipboardText;
  ImGui_ImplOpenGL2_Init();
  gCurrent = app.get();
  {
    std::lock_guard lock(gPostMu);
    gPostTarget = app.get();
  }
  im.uploadFonts();
  im.selections = std::move(selections);
  im.clipboard.app = app.get();
  im.clipboard.selections = im.selections.get();
  return app;
}

App::~App() {
  Impl& im = *impl_;
  {
    std::lock_guard lock(gPostMu);
    gPostTarget = nullptr;
  }
  im.clipboard.selections = nullptr;
  im.selections.reset();
  // Calls that never ran may hold widgets, whose textures go while the GL context exists.
  std::deque<std::function<void()>> unrun;
  {
    std::lock_guard lock(im.queueMu);
    unrun.swap(im.queue);
  }
  unrun.clear();
  im.window->dialogs_.clear();
  im.window->content_.reset();
  im.glyphs.reset();
  if (im.fontTexture) glDeleteTextures(1, &im.fontTexture);
  ImGui_ImplOpenGL2_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  im.atlas.reset();
  gCurrent = nullptr;
  glfwDestroyWindow(im.win);
  glfwTerminate();
}

App* App::current() {
  return gCurrent;
}

const std::string& App::id() const {
  return impl_->id;
}

void App::setTheme(std::shared_ptr<const Theme> theme) {
  if (!theme) theme = defaultTheme();
  // Glyphs are baked again only when the new theme brings other fonts.
  bool sameFonts = true;
  for (TextStyle st : {TextStyle::Regular, TextStyle::Bold, TextStyle::Mono})
    sameFonts = sameFonts && theme->font(st).Data == impl_->theme->font(st).Data;
  impl_->theme = std::move(theme);
  impl_->glyphs->setTheme(impl_->theme);
  if (!sameFonts) impl_->fontsDirty = true;
  requestFrame();
}

const Theme& App::theme() const {
  return *impl_->theme;
}
Variant App::variant() const {
  return impl_->variant;
}

void App::setIcon(const Resource& png) {
  impl_->window->setIcon(png);
}

Window& App::newWindow(std::string title) {
  impl_->window->setTitle(std::move(title));
  return *impl_->window;
}

Window& App::window() {
  return *impl_->window;
}

void App::runOnUI(std::function<void()> fn) {
  {
    std::lock_guard lock(impl_->queueMu);
    impl_->queue.push_back(std::move(fn));
  }
  glfwPostEmptyEvent();
}

void App::post(std::function<void()> fn) {
  std::lock_guard lock(gPostMu);
  if (gPostTarget) gPostTarget->runOnUI(std::move(fn));
}

void App::quit() {
  impl_->quit = true;
  glfwPostEmptyEvent();
}

void App::run() {
  Impl& im = *impl_;
  while (!im.quit) {
    // Input that arrives while settle frames are still due needs settle frames of its own.
    const uint64_t inputBefore = im.inputEvents;
    if (im.framesPending <= 0) {
      bool queued;
      {
        std::lock_guard lock(im.queueMu);
        queued = !im.queue.empty();
      }
      bool timerDue = false;
      if (!queued) {
        im.waiting = true;
        if (im.timer) {
          double wait = std::chrono::duration<double>(*im.timer - SteadyClock::now()).count();
          if (wait > 0) glfwWaitEventsTimeout(wait);
        } else {
          glfwWaitEvents();
        }
        im.waiting = false;
      } else {
        // Other threads may post faster than frames are drawn; input must not wait for a quiet queue.
        glfwPollEvents();
      }
      if (im.timer && SteadyClock::now() >= *im.timer) im.timer.reset(), timerDue = true;
      if (timerDue) im.framesPending = 1;
    } else {
      glfwPollEvents();
    }
    if (im.inputEvents != inputBefore) im.framesPending = kSettleFrames;
    // A queued call that changes what is shown asks for its frame itself (a widget's refresh), so
    // a call that changes nothing draws nothing.
    im.drainQueue();
    if (im.quit) break;
    if (im.closeRequested) {
      im.closeRequested = false;
      glfwSetWindowShouldClose(im.win, GLFW_FALSE);
      if (im.window->closeIntercept_)
        im.window->closeIntercept_();
      else
        quit();
      continue;
    }
    if (!im.window->visible_) {
      im.framesPending = 0;
      im.mouseEdges.clear();  // a click must not land on a window shown again later
      continue;
    }
    if (im.framesPending <= 0) continue;
    // Counted down first, so that a frame asked for while this one draws is not lost.
    --im.framesPending;
    im.frame(*this);
    if (im.popupsChanged) im.framesPending = std::max(im.framesPending, 1), im.popupsChanged = false;
    if (im.runLater()) im.framesPending = std::max(im.framesPending, kSettleFrames);
  }
  im.quit = false;
}

Clipboard& App::clipboard() {
  return impl_->clipboard;
}

std::optional<uint64_t> App::clipboardChanges() const {
  if (!impl_->selections) return std::nullopt;
  return impl_->selections->changes();
}

base::Status App::openURL(const std::string& url) {
  // The URL is one argument; one that starts with "-" would read as an option of the opener.
  if (url.empty() || url[0] == '-') return base::Error("ссылка не открывается: " + url);
  auto child = base::Child::spawn({.argv = {"xdg-open", url}, .newSession = true});
  if (!child) return base::Error::wrap("не удалось открыть ссылку", child.error());
  child->detach();
  return {};
}

void App::requestFrame() {
  impl_->framesPending = std::max(impl_->framesPending, 1);
}

void App::requestFrameAfter(int ms) {
  auto t = SteadyClock::now() + std::chrono::milliseconds(ms);
  if (!impl_->timer || t < *impl_->timer) impl_->timer = t;
}

bool App::hasGlyph(TextStyle style, char32_t c) {
  Impl& im = *impl_;
  ImFont* f = im.font(style, im.theme->size("text") * im.scale());
  if (c <= 0xFFFF) return f->FindGlyphNoFallback(ImWchar(c)) != nullptr;
  const float px = f->FontSize;
  return im.glyphs->hasEmoji(c) || im.glyphs->glyphImage(style, c, int(px), f->Ascent) != nullptr;
}

uint64_t App::framesDrawn() const {
  return impl_->frames.load();
}

bool App::sleeping() const {
  return impl_->waiting.load();
}

base::Json App::dumpTree() {
  Impl& im = *impl_;
  Frame f(*this, im.scale(), im.variant, *im.theme, nullptr);
  f.frameNo = im.frames.load();
  base::Json j;
  j["title"] = im.window->title_;
  j["visible"] = im.window->visible_;
  Size cs = im.window->canvasSize();
  j["canvas"] = {cs.W, cs.H};
  j["scale"] = f.scale();
  j["frames"] = im.frames.load();
  j["background"] = formatColor(im.theme->color("background", im.variant));
  j["content"] = im.window->content_ ? im.window->content_->dump(&f) : base::Json();
  base::Json dialogs = base::Json::array();
  for (const auto& d : im.window->dialogs_)
    if (d->visible()) dialogs.push_back({{"title", d->title()}, {"root", d->root()->dump(&f)}});
  j["dialogs"] = dialogs;
  return j;
}

}  // namespace tolvo::toolkit
