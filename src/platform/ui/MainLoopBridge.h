#pragma once

#include <QObject>
#include <QTimer>
#include <atomic>

#include "platform/foundation/RunLoop.h"

namespace orvalis {

// Makes the toolkit's event loop and a RunLoop one loop: a post to the
// RunLoop wakes the toolkit through a queued call, which runs what is due;
// the earliest RunLoop timer is a single-shot toolkit timer armed for its
// deadline. Nothing polls. Main thread (the RunLoop's and the toolkit's).
class MainLoopBridge final : public QObject {
  Q_OBJECT

 public:
  explicit MainLoopBridge(RunLoop& loop, QObject* parent = nullptr);
  ~MainLoopBridge() override;
  MainLoopBridge(const MainLoopBridge&) = delete;
  MainLoopBridge& operator=(const MainLoopBridge&) = delete;

  // How often the RunLoop's work was run; for tests and the idle check.
  uint64_t drains() const { return drains_; }

 private:
  void drain();
  void armTimer();

  RunLoop& loop_;
  // Written by any posting thread (under the loop's lock) and the main thread.
  std::atomic<bool> wakePending_{false};
  QTimer timer_;
  uint64_t drains_ = 0;  // main thread
};

}  // namespace orvalis
