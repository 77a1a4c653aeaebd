#include "platform/ui/MainLoopBridge.h"

#include <chrono>
#include <climits>

namespace orvalis {

MainLoopBridge::MainLoopBridge(RunLoop& loop, QObject* parent) : QObject(parent), loop_(loop) {
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, &MainLoopBridge::drain);
  loop_.setWakeHook([this] {
    // One queued call stands for any number of posts until it runs.
    if (!wakePending_.exchange(true))
      QMetaObject::invokeMethod(this, &MainLoopBridge::drain, Qt::QueuedConnection);
  });
  // Work posted before the bridge existed.
  wakePending_ = true;
  QMetaObject::invokeMethod(this, &MainLoopBridge::drain, Qt::QueuedConnection);
}

MainLoopBridge::~MainLoopBridge() {
  // Once this returns no posting thread is inside the hook; queued calls to
  // a destroyed object are dropped by the toolkit.
  loop_.setWakeHook(nullptr);
}

void MainLoopBridge::drain() {
  // Cleared first: what the tasks post wakes the toolkit again.
  wakePending_ = false;
  ++drains_;
  loop_.runPending();
  armTimer();
}

void MainLoopBridge::armTimer() {
  const auto due = loop_.nextTimerDue();
  if (!due) {
    timer_.stop();
    return;
  }
  const auto left = *due - ProcessClock::now();
  if (left <= ProcessClock::duration::zero()) {
    timer_.start(0);
    return;
  }
  // Rounded up: a timer that fires early only re-arms itself.
  const auto real = ProcessClock::toReal(left);
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(real).count();
  timer_.start(static_cast<int>(std::min<int64_t>(ms, INT_MAX)));
}

}  // namespace orvalis
