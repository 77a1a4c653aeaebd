/*
 * Checks the registry that hands out shared services by type, under a protocol or under a class.
 * Most tests use a local registry, so they leave the process-wide one alone. The last two add
 * threads: one compares the addresses that instance() returns, the other looks up an entry while
 * it is being replaced and removed.
 */
#include <gtest/gtest.h>

#include "app/services/SingletonRepository.h"

namespace orvalis {
namespace {

struct Greeter {
  // Registry calls pass no key, so the type itself carries its name.
  static constexpr std::string_view kProtocolName = "Greeter";
  virtual ~Greeter() = default;
  virtual int id() const = 0;
};
struct NumberedGreeter final : Greeter {
  explicit NumberedGreeter(int n) : n(n) {}
  int id() const override { return n; }
  int n;
};
struct Player {
  static constexpr std::string_view kClassName = "Player";
};

TEST(SingletonRepository, ReplaceRemoveAndLookUp) {
  SingletonRepository registry;
  EXPECT_EQ(registry.instanceForProtocol<Greeter>(), nullptr);
  registry.unregisterInstanceForProtocol<Greeter>();  // absent: nothing happens

  auto first = std::make_shared<NumberedGreeter>(1);
  registry.registerInstanceForProtocol<Greeter>(first);
  registry.registerInstanceForProtocol<Greeter>(std::make_shared<NumberedGreeter>(2));
  ASSERT_NE(registry.instanceForProtocol<Greeter>(), nullptr);
  EXPECT_EQ(registry.instanceForProtocol<Greeter>()->id(), 2);
  // Only the local pointer is left, so replacing an entry keeps no hidden reference to the old
  // object.
  EXPECT_EQ(first.use_count(), 1);  // the replaced entry let go of it

  auto player = std::make_shared<Player>();
  registry.registerInstanceForClass(player);
  EXPECT_EQ(registry.instanceForClass<Player>(), player);

  registry.unregisterInstanceForProtocol<Greeter>();
  EXPECT_EQ(registry.instanceForProtocol<Greeter>(), nullptr);
  // Removing the protocol entry leaves the class entry alone.
  EXPECT_EQ(registry.instanceForClass<Player>(), player);
}

TEST(SingletonRepository, InstanceIsOneObjectAcrossThreads) {
  // Sized up front, so each thread writes its own element without a lock.
  std::vector<SingletonRepository*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = &SingletonRepository::instance(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(SingletonRepository, LookupsFromOtherThreadsWhileRegistering) {
  SingletonRepository registry;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      // The returned pointer is held in g during the call, so the object stays alive even if the
      // other thread replaces or removes the entry meanwhile.
      if (auto g = registry.instanceForProtocol<Greeter>()) {
        EXPECT_GT(g->id(), 0);
      }
    }
  });
  // Starts at 1 so that a valid object has a positive id. Each third round also removes the entry,
  // so the reader can meet an empty registry.
  for (int i = 1; i < 2000; ++i) {
    registry.registerInstanceForProtocol<Greeter>(std::make_shared<NumberedGreeter>(i));
    if (i % 3 == 0) registry.unregisterInstanceForProtocol<Greeter>();
  }
  // The flag must be set before the join, or the reader would loop forever.
  stop = true;
  reader.join();
}

}  // namespace
}  // namespace orvalis
