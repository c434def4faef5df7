// The application object: one main window over GLFW + OpenGL 2.1, the UI-thread queue, the run loop.
//
// Done: one window, a UI-thread queue in order, a redraw only when something changed (the loop
// sleeps in glfwWaitEvents), modal dialogs, clipboard and its changes, opening URLs, embedded fonts
// baked on demand, characters they lack from the machine's fonts, colour emoji in lines of text.
// Not done: several windows, a light/dark switch from the desktop, drag and drop, keyboard navigation,
// shaping beyond emoji sequences (scripts whose letters join or reorder show them one by one).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "toolkit/theme.h"
#include "toolkit/widget.h"

namespace tolvo::toolkit {

class App;
class Dialog;

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Hands the text to done on the UI thread, maybe later: a selection's owner answers when it
  // will, so the read waits off the UI thread, and one that gets no answer in time finds nothing.
  virtual void content(std::function<void(std::string)> done) = 0;
  virtual void setContent(std::string text) = 0;
};

class Window {
 public:
  void setTitle(std::string title);
  const std::string& title() const { return title_; }
  void setIcon(const Resource& png);
  // In units; the window system may round.
  void resize(Size size);
  void centerOnScreen();
  void show();
  void hide();
  bool visible() const { return visible_; }
  void requestFocus();
  // Replaces quitting on the close button; the hook runs on the UI thread.
  void setCloseIntercept(std::function<void()> fn) { closeIntercept_ = std::move(fn); }
  void setFixedSize(bool fixed);
  // The drawing area in units, and the factor from units to pixels.
  Size canvasSize() const;
  float canvasScale() const;
  void setContent(WidgetPtr content);
  const WidgetPtr& content() const { return content_; }
  Clipboard& clipboard();
  App& app() { return app_; }

 private:
  friend class App;
  friend class Dialog;
  explicit Window(App& app) : app_(app) {}
  App& app_;
  std::string title_;
  bool visible_ = false;
  std::function<void()> closeIntercept_;
  std::string iconName_;
  size_t iconSize_ = 0;
  WidgetPtr content_;
  std::vector<std::shared_ptr<Dialog>> dialogs_;
};

class App {
 public:
  // Opens the display and makes the (hidden) main window with its theme (the default one when
  // none); an error without a usable display.
  static base::Result<std::unique_ptr<App>> create(std::string id,
                                                   std::shared_ptr<const Theme> theme = nullptr);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The application that runs on this process's UI thread, or none.
  static App* current();

  const std::string& id() const;
  void setTheme(std::shared_ptr<const Theme> theme);
  const Theme& theme() const;
  Variant variant() const;
  void setIcon(const Resource& png);
  // The one main window, titled.
  Window& newWindow(std::string title);
  Window& window();

  // Runs fn on the UI thread, after every call handed over before it. Safe from any thread.
  void runOnUI(std::function<void()> fn);
  // The same for the application that exists now, if any; dropped when there is none. Safe from
  // any thread, also from one that may outlive the application.
  static void post(std::function<void()> fn);
  // Ends run(). Safe from any thread.
  void quit();
  // Runs the event loop on the calling thread (the one that created the app) until quit().
  void run();

  Clipboard& clipboard();
  // Counts the changes of owner of the clipboard and the primary selection, anyone's, since the
  // app was made; nothing when the display cannot report them. Safe from any thread.
  std::optional<uint64_t> clipboardChanges() const;
  // Opens the URL in the user's browser through the desktop's opener.
  base::Status openURL(const std::string& url);

  // Asks for another frame now, or once ms have passed (for a widget that animates).
  void requestFrame();
  void requestFrameAfter(int ms);
  // Whether c has a glyph of its own (not the mark): from the atlas as baked now for a character
  // of the BMP, as an inline picture beyond it. UI thread only.
  bool hasGlyph(TextStyle style, char32_t c);
  // Frames drawn so far; an idle window draws none.
  uint64_t framesDrawn() const;
  // True while the loop sleeps waiting for input, a queued call or a timer. Safe from any thread.
  bool sleeping() const;
  // The widget tree and the open dialogs as the last frame drew them. UI thread only.
  base::Json dumpTree();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  App();
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvo::toolkit
