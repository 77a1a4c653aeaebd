/*
 * Builds the window lazily through the subclass's hooks and brings it to the front, by way of the
 * shared Application if there is one.
 */
#include "platform/ui/WindowController.h"

#include "platform/ui/Application.h"

namespace orvalis {

WindowController::WindowController(std::string windowName) : windowName_(std::move(windowName)) {}

WindowController::~WindowController() = default;

QWidget* WindowController::window() {
  if (!window_) {
    window_ = loadWindow();
    window_->setObjectName(QString::fromStdString(windowName_));
    // Runs after window_ is set, so the hook can call window() without building a second one.
    windowDidLoad();
  }
  return window_.get();
}

void WindowController::showWindow() {
  QWidget* shown = window();
  if (auto* app = Application::shared()) {
    app->activate(shown);
    return;
  }
  shown->show();
  shown->raise();
  shown->activateWindow();
}

void WindowController::close() {
  if (window_) window_->close();
}

}  // namespace orvalis
