// Modal dialogs over the main window: input to the window waits until they close.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "toolkit/widget.h"

namespace tolvo::toolkit {

class Window;
class Button;

class Dialog : public std::enable_shared_from_this<Dialog> {
 public:
  void show();
  void hide();
  bool visible() const { return visible_; }
  // In units; always kept inside the window.
  void resize(Size size);
  const std::string& title() const { return title_; }
  const WidgetPtr& root() const { return root_; }

  // Builds a dialog from its parts; the helpers below are the usual ones.
  static std::shared_ptr<Dialog> make(Window& w, std::string title, WidgetPtr body,
                                      std::vector<std::shared_ptr<Button>> buttons, bool resizable);
  // Hides the dialog and then runs its close handler once.
  void finish(std::function<void()> handler);

  // Drawing state kept by the window.
  Size size_;
  bool sizeChanged_ = false;
  bool resizable_ = false;
  bool closing_ = false;

 private:
  Window* window_ = nullptr;
  std::string title_;
  WidgetPtr root_;
  bool visible_ = false;
};

std::shared_ptr<Dialog> showInformation(std::string title, std::string message, Window& w);
std::shared_ptr<Dialog> showError(const base::Error& err, Window& w);
std::shared_ptr<Dialog> showConfirm(std::string title, std::string message, std::function<void(bool)> done,
                                    Window& w);
// A confirm with its own button texts and content; resizable. Call show() on it.
std::shared_ptr<Dialog> newCustomConfirm(std::string title, std::string confirm, std::string dismiss,
                                         WidgetPtr content, std::function<void(bool)> done, Window& w);

struct FileOpenOptions {
  std::vector<std::string> Endings;  // e.g. ".tolvo"; empty lists every file
  std::string StartDir;              // empty: the current folder
};
// Picks a regular file by a list or a typed path; done gets the path, or nothing on cancel.
std::shared_ptr<Dialog> showFileOpen(FileOpenOptions opts,
                                     std::function<void(std::optional<std::string>)> done, Window& w);

}  // namespace tolvo::toolkit
