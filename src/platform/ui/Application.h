#pragma once

#include <functional>
#include <memory>
#include <string>

class QApplication;
class QWidget;

namespace orvalis {

class MainLoopBridge;

// The running application with a face: the toolkit's application joined to
// the main run loop (RunLoop::main()), activation and termination. Main
// thread; one per process.
class Application final {
 public:
  // Whether the session offers the toolkit a display: an X11 or Wayland
  // display, or a platform named in QT_QPA_PLATFORM (offscreen for tests).
  // Any thread; decides before the toolkit is created, which would abort
  // without one.
  static bool hasDisplay();

  // Creates the toolkit's application. argc and argv must outlive it.
  Application(int& argc, char** argv, const std::string& name);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The one that exists; null before it is created.
  static Application* shared();

  // Whether a tray host is there to show a status item.
  bool hasStatusBar() const;
  // Brings the application to the front, ignoring other applications, with
  // `window` shown and made key.
  void activate(QWidget* window);
  // Called once by terminate(), before the loop ends (the delegate's
  // applicationWillTerminate).
  void setWillTerminate(std::function<void()> handler);
  // Runs the handler once, then makes run() return.
  void terminate();
  // Any thread: `task` runs on the next turn of the main run loop.
  static void performOnNextTurn(std::function<void()> task);
  // Runs the main loop until terminate(); answers the exit code.
  int run();
  // Runs what is due in the toolkit and the main run loop without waiting;
  // for tests.
  void runPending();

  std::string localizedName() const;
  QApplication& toolkit() { return *app_; }
  const MainLoopBridge& bridge() const { return *bridge_; }

 private:
  std::unique_ptr<QApplication> app_;
  std::unique_ptr<MainLoopBridge> bridge_;
  std::function<void()> willTerminate_;
  bool terminated_ = false;
};

}  // namespace orvalis
