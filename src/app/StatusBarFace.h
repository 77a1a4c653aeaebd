#pragma once

namespace orvalis {

class AppDelegate;

// What the application delegate asks of its face in the status bar, when
// there is one (a desktop session); without it the application runs
// headless. Main thread.
class StatusBarFace {
 public:
  virtual ~StatusBarFace() = default;
  // Redraws the item from the delegate's state. Any thread: moves itself to
  // the main thread and returns when done.
  virtual void configureStatusItem(const AppDelegate& delegate) = 0;
};

}  // namespace orvalis
