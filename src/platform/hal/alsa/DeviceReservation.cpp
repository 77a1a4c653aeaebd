/*
 * Claims a sound device on the user's session bus by owning its reservation name, so that programs
 * following the same protocol leave the device alone. If another program owns the name, it is
 * asked to let go before the name is taken over. Once owned, an object on the bus answers requests
 * from others on the connection's event loop thread, until the destructor stops that loop and
 * gives the name back.
 */
#include "platform/hal/alsa/DeviceReservation.h"

#include <sdbus-c++/sdbus-c++.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

namespace orvalis {
namespace {

constexpr const char* kInterface = "org.freedesktop.ReserveDevice1";
// org.freedesktop.DBus.RequestName flags and replies.
constexpr uint32_t kAllowReplacement = 1, kReplaceExisting = 2, kDoNotQueue = 4;
// Reply 2, being queued for the name, is left out because the requests here carry the do-not-queue
// flag.
constexpr uint32_t kPrimaryOwner = 1, kExists = 3, kAlreadyOwner = 4;

uint32_t requestName(sdbus::IConnection& bus, const std::string& name, uint32_t flags) {
  auto dbus = sdbus::createProxy(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  uint32_t reply = 0;
  dbus->callMethod("RequestName")
      .onInterface("org.freedesktop.DBus")
      .withArguments(name, flags)
      .storeResultsTo(reply);
  return reply;
}

// Whether the user has a session bus to connect to at all. Checked first
// because a failed connection attempt costs the library's bus object.
bool sessionBusMayExist() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st;
  // Without an address in the environment, the usual place for the bus socket is a file named bus
  // in the runtime directory. This checks only that it exists, not that something answers.
  return runtime && *runtime && ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0;
}

}  // namespace

// Members are destroyed in reverse order, so the object goes before the connection it was created
// on.
struct DeviceReservation::State {
  std::unique_ptr<sdbus::IConnection> bus;
  std::unique_ptr<sdbus::IObject> object;
  std::string service;
};

DeviceReservation::DeviceReservation(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Tells noBus, where no connection could be made, from refused, where the bus answered but the
// name was not obtained or a call failed. For a device named Audio0 the name ends in .Audio0 and
// the object path in /Audio0.
std::unique_ptr<DeviceReservation> DeviceReservation::acquire(const std::string& deviceName,
                                                              const std::string& applicationName,
                                                              int32_t priority, Outcome* outcome,
                                                              std::string* problem,
                                                              const std::string& busAddress) {
  const auto fail = [&](Outcome o, std::string why) -> std::unique_ptr<DeviceReservation> {
    if (outcome) *outcome = o;
    if (problem) *problem = std::move(why);
    return nullptr;
  };
  auto state = std::make_unique<State>();
  state->service = std::string(kInterface) + "." + deviceName;
  const std::string path = "/org/freedesktop/ReserveDevice1/" + deviceName;
  if (busAddress.empty() && !sessionBusMayExist()) return fail(Outcome::noBus, "no session bus");
  try {
    state->bus = busAddress.empty() ? sdbus::createSessionBusConnection()
                                    : sdbus::createSessionBusConnectionWithAddress(busAddress);
  } catch (const sdbus::Error& e) {
    return fail(Outcome::noBus, e.getMessage());
  }
  try {
    uint32_t reply = requestName(*state->bus, state->service, kDoNotQueue | kAllowReplacement);
    if (reply == kExists) {
      // The call blocks for at most three seconds. A holder that does not answer, or has no such
      // method, raises an sdbus error, which ends below as refused.
      auto holder = sdbus::createProxy(*state->bus, state->service, path);
      bool released = false;
      holder->callMethod("RequestRelease")
          .onInterface(kInterface)
          .withTimeout(std::chrono::seconds(3))
          .withArguments(priority)
          .storeResultsTo(released);
      if (!released) return fail(Outcome::refused, state->service + " is held and its holder keeps it");
      // A holder that agreed may still own the name, so this request asks to replace it. The bus
      // grants that only if the holder allowed replacement; otherwise the reply fails the check
      // below.
      reply = requestName(*state->bus, state->service, kDoNotQueue | kAllowReplacement | kReplaceExisting);
    }
    if (reply != kPrimaryOwner && reply != kAlreadyOwner)
      return fail(Outcome::refused,
                  state->service + " could not be taken (reply " + std::to_string(reply) + ")");

    // Others may ask us in turn; while we play, the card stays ours.
    state->object = sdbus::createObject(*state->bus, path);
    state->object->registerMethod("RequestRelease").onInterface(kInterface).implementedAs([](int32_t) {
      return false;
    });
    // The getters run after this function has returned, so they capture copies of the values.
    state->object->registerProperty("Priority").onInterface(kInterface).withGetter([priority] {
      return priority;
    });
    state->object->registerProperty("ApplicationName").onInterface(kInterface).withGetter([applicationName] {
      return applicationName;
    });
    state->object->registerProperty("ApplicationDeviceName").onInterface(kInterface).withGetter([deviceName] {
      return deviceName;
    });
    state->object->finishRegistration();
    // Started last, so that requests are served only once the object is fully registered. The
    // calls above are synchronous and do not need the loop.
    state->bus->enterEventLoopAsync();
  } catch (const sdbus::Error& e) {
    return fail(Outcome::refused, e.getName() + ": " + e.getMessage());
  }
  if (outcome) *outcome = Outcome::held;
  return std::unique_ptr<DeviceReservation>(new DeviceReservation(std::move(state)));
}

DeviceReservation::~DeviceReservation() {
  try {
    // The loop stops first, so no handler is running while the object is removed; the name is
    // released after that, while the connection is still open.
    state_->bus->leaveEventLoop();
    state_->object.reset();
    state_->bus->releaseName(state_->service);
  } catch (const sdbus::Error&) {
    // The bus is gone; it dropped the name with the connection.
  }
}

}  // namespace orvalis
