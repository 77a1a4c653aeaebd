/*
 * Checks that a ChangeScheduler applies delayed changes in order of due time under the model's
 * lock, then announces them on its notification thread with that lock free. A change alters the
 * model and fills in PropertyNotes, which reach Listener::proc through the ListenerRegistry. The
 * listener records what it could see and completes a promise that the test thread waits for. Tasks
 * not yet due when the scheduler is destroyed are dropped.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

#include "platform/hal/ChangeScheduler.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;

const AudioObjectPropertyAddress kRate{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMaster};

struct Model {
  std::mutex lock;
  std::vector<int> applied;  // under lock
};

struct Listener {
  Listener(Model* m, ChangeScheduler* s) : model(m), scheduler(s) {}
  Model* model;
  ChangeScheduler* scheduler;
  std::mutex lock;
  std::vector<int> seenApplied;
  bool modelLockFree = true;
  bool onNotificationThread = true;
  std::promise<void> done;
  // The number of calls after which done is set, to be assigned before the listener is registered.
  // proc tests for equality, so further calls do not set the promise twice.
  size_t wanted = 0;
  static OSStatus proc(AudioObjectID, uint32_t, const AudioObjectPropertyAddress*, void* data) {
    auto* self = static_cast<Listener*>(data);
    // Announced with no lock of the driver held, after the change took effect.
    const bool free = self->model->lock.try_lock();
    std::vector<int> applied;
    // A failed try_lock is recorded rather than waited for, so a lock still held fails the test
    // instead of hanging it.
    if (free) {
      applied = self->model->applied;
      self->model->lock.unlock();
    }
    std::lock_guard lock(self->lock);
    self->modelLockFree = self->modelLockFree && free;
    self->onNotificationThread = self->onNotificationThread && self->scheduler->onNotificationThread();
    // -1 stands for a call that could not read the model or found no change applied.
    self->seenApplied.push_back(applied.empty() ? -1 : applied.back());
    if (self->seenApplied.size() == self->wanted) self->done.set_value();
    return 0;
  }
};

TEST(ChangeScheduler, AppliesInTimeOrderThenAnnouncesWithoutTheLock) {
  Model model;
  ListenerRegistry listeners;
  ChangeScheduler scheduler(model.lock, listeners);
  Listener listener(&model, &scheduler);
  listener.wanted = 2;
  ASSERT_EQ(listeners.add(5, kRate, Listener::proc, &listener), 0);

  const auto change = [&](int value) {
    return [&model, value](PropertyNotes& notes) {
      model.applied.push_back(value);  // the scheduler holds model.lock here
      notes.push_back({5, {kRate}});
    };
  };
  {
    // Scheduled under the model lock, as drivers do.
    std::lock_guard lock(model.lock);
    // Scheduled in reverse, so the expected 1, 2 can come only from the due times.
    scheduler.scheduleChange(40ms, change(2));
    scheduler.scheduleChange(5ms, change(1));
  }
  ASSERT_EQ(listener.done.get_future().wait_for(10s), std::future_status::ready);
  std::lock_guard lock(listener.lock);
  EXPECT_EQ(listener.seenApplied, (std::vector{1, 2}));
  EXPECT_TRUE(listener.modelLockFree);
  EXPECT_TRUE(listener.onNotificationThread);
  EXPECT_FALSE(scheduler.onNotificationThread());
}

TEST(ChangeScheduler, EndingDropsTasksNotYetDue) {
  Model model;
  ListenerRegistry listeners;
  std::atomic<int> ran{0};
  {
    ChangeScheduler scheduler(model.lock, listeners);
    std::promise<void> soon;
    scheduler.schedule(0ms, [&] {
      ran++;
      soon.set_value();
    });
    // This would add 100 to ran, and leaving the block must not wait the hour for it.
    scheduler.schedule(std::chrono::hours(1), [&] { ran += 100; });
    soon.get_future().wait();
  }
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace orvalis
