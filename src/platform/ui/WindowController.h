#pragma once

#include <QWidget>
#include <memory>
#include <string>

namespace orvalis {

// Owns one window, built on first use from the subclass's layout (the
// window resource of the given name), then filled by windowDidLoad. Main
// thread.
class WindowController {
 public:
  explicit WindowController(std::string windowName);
  virtual ~WindowController();
  WindowController(const WindowController&) = delete;
  WindowController& operator=(const WindowController&) = delete;

  const std::string& windowName() const { return windowName_; }
  // Builds the window on the first call.
  QWidget* window();
  bool isWindowLoaded() const { return window_ != nullptr; }
  // Shows the window in front and makes it key (through the application
  // when one exists).
  void showWindow();
  void close();

 protected:
  // Builds the window's widgets; called once.
  virtual std::unique_ptr<QWidget> loadWindow() = 0;
  // The window exists; fill it.
  virtual void windowDidLoad() {}

 private:
  const std::string windowName_;
  std::unique_ptr<QWidget> window_;
};

}  // namespace orvalis
