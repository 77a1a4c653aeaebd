/*
 * Checks which observers a posted notification reaches, on which loop a handler runs, and that a
 * handler can be removed during its own call. Observers added without a loop have run by the time
 * postNotification returns, so the tests read their results straight away.
 */
#include <gtest/gtest.h>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"

namespace orvalis {
namespace {

TEST(NotificationCenter, FiltersByNameAndObjectAndStopsAfterRemoval) {
  NotificationCenter center;
  auto device = std::make_shared<int>(1);
  auto other = std::make_shared<int>(2);
  std::vector<std::string> seen;
  const auto byName = center.addObserver("A", nullptr, nullptr, [&](const Notification& n) {
    seen.push_back("name:" + n.name + ":" + std::any_cast<std::string>(n.userInfo.at("key")));
  });
  // An empty name matches any name, just as the null object above matches any sender.
  center.addObserver("", device.get(), nullptr,
                     [&](const Notification& n) { seen.push_back("object:" + n.name); });

  center.postNotification({"A", other, {{"key", std::string("v")}}});
  center.postNotification({"B", device, {}});
  center.postNotification({"C", other, {}});
  center.removeObserver(byName);
  center.postNotification({"A", device, {{"key", std::string("w")}}});

  // "C" came from the other object and matched neither observer; the last "A" came after byName
  // was removed, so only the object observer saw it.
  EXPECT_EQ(seen, (std::vector<std::string>{"name:A:v", "object:B", "object:A"}));
}

TEST(NotificationCenter, DeliversOnTheObserversLoop) {
  NotificationCenter center;
  RunLoop loop;
  int delivered = 0;
  center.addObserver("N", nullptr, &loop, [&](const Notification&) { ++delivered; });
  center.postNotification({"N", nullptr, {}});
  EXPECT_EQ(delivered, 0);
  loop.runPending();
  EXPECT_EQ(delivered, 1);
}

TEST(NotificationCenter, HandlerMayRemoveItselfWhileBeingCalled) {
  NotificationCenter center;
  int calls = 0;
  // Declared first and captured by reference, because addObserver returns the token after the
  // handler is built.
  NotificationCenter::Token token = 0;
  token = center.addObserver("N", nullptr, nullptr, [&](const Notification&) {
    ++calls;
    center.removeObserver(token);
  });
  center.postNotification({"N", nullptr, {}});
  center.postNotification({"N", nullptr, {}});
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace orvalis
