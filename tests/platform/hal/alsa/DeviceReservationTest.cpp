/*
 * Tests how a sound card is reserved through D-Bus, using a private bus per test so that the real
 * session's sound server is not involved. FakeHolder plays the sound server on a connection of its
 * own: it owns the card's name, answers RequestRelease and records how it was asked. The tests
 * then call DeviceReservation::acquire and ask the bus who owns the name, with a willing holder,
 * an unwilling one, no holder and no bus.
 */
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/hal/alsa/DeviceReservation.h"
#include "support/PrivateBus.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;

using test::PrivateBus;

// The "Audio7" given to acquire is the last part of both the name and the path, so the three have
// to be changed together.
constexpr const char* kService = "org.freedesktop.ReserveDevice1.Audio7";
constexpr const char* kPath = "/org/freedesktop/ReserveDevice1/Audio7";

// A sound server holding card 7 as the protocol has it: it owns the name
// (replaceably) and answers RequestRelease.
class FakeHolder {
 public:
  FakeHolder(const std::string& address, bool willRelease)
      : bus_(sdbus::createSessionBusConnectionWithAddress(address)) {
    object_ = sdbus::createObject(*bus_, kPath);
    object_->registerMethod("RequestRelease")
        .onInterface("org.freedesktop.ReserveDevice1")
        .implementedAs([this, willRelease](int32_t priority) {
          // Runs on the connection's event loop thread while the test reads the values from its
          // own, hence the atomics.
          askedWith_ = priority;
          asked_++;
          return willRelease;
        });
    object_->finishRegistration();
    // The object is registered and the loop running before the name is requested, so a request can
    // be answered as soon as the name is owned.
    bus_->enterEventLoopAsync();
    EXPECT_EQ(requestName(), 1u);
  }
  // Ends the loop before the members go, so that the handler cannot run on counters that no longer
  // exist.
  ~FakeHolder() { bus_->leaveEventLoop(); }

  // As a sound server does when the card comes free: RequestName with
  // ALLOW_REPLACEMENT | DO_NOT_QUEUE; 1 when it holds the name again.
  uint32_t requestName() {
    auto dbus = sdbus::createProxy(*bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    uint32_t reply = 0;
    dbus->callMethod("RequestName")
        .onInterface("org.freedesktop.DBus")
        .withArguments(std::string(kService), uint32_t(1 | 4))
        .storeResultsTo(reply);
    return reply;
  }
  std::string owner() {
    auto dbus = sdbus::createProxy(*bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    std::string name;
    try {
      dbus->callMethod("GetNameOwner")
          .onInterface("org.freedesktop.DBus")
          .withArguments(std::string(kService))
          .storeResultsTo(name);
    } catch (const sdbus::Error&) {
      // The bus answers with an error when nobody owns the name; an empty string stands for that
      // here.
      return {};
    }
    return name;
  }
  std::string self() const { return bus_->getUniqueName(); }
  int asked() const { return asked_; }
  int32_t askedWith() const { return askedWith_; }

 private:
  // Declared before object_, so it is destroyed after it and the object's connection is still
  // there when the object goes.
  std::unique_ptr<sdbus::IConnection> bus_;
  std::unique_ptr<sdbus::IObject> object_;
  std::atomic<int> asked_{0};
  std::atomic<int32_t> askedWith_{0};
};

TEST(DeviceReservation, TheHolderIsAskedToReleaseAndGetsTheCardBack) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  FakeHolder holder(bus.address(), true);
  ASSERT_EQ(holder.owner(), holder.self());

  DeviceReservation::Outcome outcome;
  std::string problem;
  auto reservation = DeviceReservation::acquire("Audio7", "Orvalis", 100, &outcome, &problem, bus.address());
  ASSERT_NE(reservation, nullptr) << problem;
  EXPECT_EQ(outcome, DeviceReservation::Outcome::held);
  EXPECT_EQ(holder.asked(), 1);
  // The 100 handed to acquire arrives at the holder as the priority of the request.
  EXPECT_EQ(holder.askedWith(), 100);
  // The unique name of the connection behind the reservation. It must differ from the holder's, or
  // the name has not changed hands.
  const std::string ours = holder.owner();
  EXPECT_FALSE(ours.empty());
  EXPECT_NE(ours, holder.self());
  // While we hold it, the holder cannot take it back.
  EXPECT_NE(holder.requestName(), 1u);

  reservation.reset();
  // Asked straight after the reset, so the name has to be free on the bus by the time the
  // reservation is destroyed.
  EXPECT_EQ(holder.requestName(), 1u);
  EXPECT_EQ(holder.owner(), holder.self());
}

TEST(DeviceReservation, AHolderThatKeepsTheCardIsNotOverruled) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  FakeHolder holder(bus.address(), false);
  DeviceReservation::Outcome outcome;
  std::string problem;
  EXPECT_EQ(DeviceReservation::acquire("Audio7", "Orvalis", 100, &outcome, &problem, bus.address()), nullptr);
  EXPECT_EQ(outcome, DeviceReservation::Outcome::refused);
  EXPECT_EQ(holder.asked(), 1);
  // A refusal leaves the name where it was: it is not taken by force, even though the holder
  // allows replacement.
  EXPECT_EQ(holder.owner(), holder.self());
}

TEST(DeviceReservation, AFreeCardIsTakenWithoutAskingAndNoBusIsNoObstacle) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  DeviceReservation::Outcome outcome;
  std::string problem;
  auto reservation = DeviceReservation::acquire("Audio7", "Orvalis", 100, &outcome, &problem, bus.address());
  ASSERT_NE(reservation, nullptr) << problem;
  EXPECT_EQ(outcome, DeviceReservation::Outcome::held);
  // Someone asking us while we play is told no.
  auto asker = sdbus::createSessionBusConnectionWithAddress(bus.address());
  // Addresses the reservation by its well-known name, as another program that wants the card
  // would.
  auto proxy = sdbus::createProxy(*asker, kService, kPath);
  bool released = true;
  proxy->callMethod("RequestRelease")
      .onInterface("org.freedesktop.ReserveDevice1")
      .withArguments(int32_t(5))
      .storeResultsTo(released);
  EXPECT_FALSE(released);
  reservation.reset();

  // A machine without a session bus: nobody to ask.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied because changing the environment may invalidate the pointer from getenv. The pointer
  // itself is later only tested for null.
  const std::string savedAddress = address ? address : "";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string savedRuntime = runtime ? runtime : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
  // Called without an address, so the session bus is looked up. Both variables are changed for
  // this, because the runtime directory is the fallback when the address is unset.
  EXPECT_EQ(DeviceReservation::acquire("Audio7", "Orvalis", 100, &outcome, &problem), nullptr);
  EXPECT_EQ(outcome, DeviceReservation::Outcome::noBus);
  // The environment belongs to the whole process, so later tests need it back. A variable that was
  // not set before ends up unset, not empty.
  if (address) ::setenv("DBUS_SESSION_BUS_ADDRESS", savedAddress.c_str(), 1);
  if (runtime) {
    ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

}  // namespace
}  // namespace orvalis
