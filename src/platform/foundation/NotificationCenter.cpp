/*
 * Delivers notifications inside the process: postNotification copies the observers whose name and
 * object filters match while it holds lock_, then calls their handlers after releasing it. A
 * handler runs at once on the posting thread, or later as a task on the observer's loop.
 */
#include "platform/foundation/NotificationCenter.h"

#include <algorithm>

#include "platform/foundation/RunLoop.h"

namespace orvalis {

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter center;
  return center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, const void* object, RunLoop* loop,
                                                          Handler handler) {
  std::lock_guard guard(lock_);
  const Token token = nextToken_++;
  // The handler sits behind a shared_ptr, so the copies taken for delivery and the tasks posted to
  // a loop share it and keep it alive after removeObserver.
  observers_.push_back(
      Observer{token, std::move(name), object, loop, std::make_shared<Handler>(std::move(handler))});
  return token;
}

void NotificationCenter::removeObserver(Token token) {
  std::lock_guard guard(lock_);
  std::erase_if(observers_, [token](const Observer& o) { return o.token == token; });
}

void NotificationCenter::postNotification(const Notification& notification) {
  std::vector<Observer> matching;
  {
    std::lock_guard guard(lock_);
    for (const auto& o : observers_) {
      if (!o.name.empty() && o.name != notification.name) continue;
      if (o.object != nullptr && o.object != notification.object.get()) continue;
      matching.push_back(o);
    }
  }
  // Handlers run outside the lock: they may observe or post themselves.
  for (const auto& o : matching) {
    if (o.loop == nullptr) {
      (*o.handler)(notification);
    } else {
      o.loop->post([handler = o.handler, notification] { (*handler)(notification); });
    }
  }
}

}  // namespace orvalis
