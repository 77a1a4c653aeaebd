/*
 * Ties one toolkit application object to the main run loop and keeps a process-wide pointer to it.
 * Construction creates the toolkit application, then the bridge that lets posted tasks run inside
 * its event loop; destruction goes the other way. run() enters that loop, and terminate() calls
 * the handler and leaves it.
 */
#include "platform/ui/Application.h"

#include <QApplication>
#include <QSystemTrayIcon>
#include <QWidget>
#include <cassert>
#include <cstdlib>

#include "platform/foundation/RunLoop.h"
#include "platform/ui/MainLoopBridge.h"

namespace orvalis {
namespace {
Application* gShared = nullptr;

bool nonEmpty(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}
}  // namespace

bool Application::hasDisplay() {
  return nonEmpty("DISPLAY") || nonEmpty("WAYLAND_DISPLAY") || nonEmpty("QT_QPA_PLATFORM");
}

Application::Application(int& argc, char** argv, const std::string& name) {
  assert(gShared == nullptr && "one application per process");
  QApplication::setApplicationName(QString::fromStdString(name));
  QApplication::setApplicationDisplayName(QString::fromStdString(name));
  app_ = std::make_unique<QApplication>(argc, argv);
  // There is no main window: closing the last window ends nothing.
  app_->setQuitOnLastWindowClosed(false);
  bridge_ = std::make_unique<MainLoopBridge>(RunLoop::main());
  gShared = this;
}

Application::~Application() {
  gShared = nullptr;
  // The bridge holds a toolkit timer and a hook in the run loop, so it goes while the toolkit
  // application still exists.
  bridge_.reset();
  app_.reset();
}

Application* Application::shared() {
  return gShared;
}

bool Application::hasStatusBar() const {
  return QSystemTrayIcon::isSystemTrayAvailable();
}

void Application::activate(QWidget* window) {
  if (window == nullptr) return;
  window->show();
  // Clears only the minimized bit, so a maximized window comes back maximized.
  window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  window->raise();
  window->activateWindow();
}

void Application::setWillTerminate(std::function<void()> handler) {
  willTerminate_ = std::move(handler);
}

void Application::terminate() {
  if (terminated_) return;
  // Set before the handler runs, so a handler that calls terminate() again returns at once.
  terminated_ = true;
  if (willTerminate_) willTerminate_();
  QCoreApplication::exit(0);
}

void Application::performOnNextTurn(std::function<void()> task) {
  RunLoop::main().post(std::move(task));
}

int Application::run() {
  // exit() has no effect on a loop that has not started, so an earlier terminate() is honoured
  // here.
  if (terminated_) return 0;
  return QApplication::exec();
}

void Application::runPending() {
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

std::string Application::localizedName() const {
  return QApplication::applicationDisplayName().toStdString();
}

}  // namespace orvalis
