#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace orvalis {

// A card's reservation through the org.freedesktop.ReserveDevice1 protocol
// on the session bus: a sound server that holds the card is asked to give
// it up, and takes it back when the reservation is dropped. Move-only
// owner; any thread.
class DeviceReservation final {
 public:
  enum class Outcome {
    held,     // this process holds the reservation now
    noBus,    // no session bus: nobody to ask, the card is used as it is
    refused,  // the holder would not give the card up
  };

  // deviceName: "Audio<card number>". priority: how strongly we want the
  // card (a holder with a higher priority keeps it). busAddress: empty for
  // the user's session bus (tests give a private one).
  static std::unique_ptr<DeviceReservation> acquire(const std::string& deviceName,
                                                    const std::string& applicationName, int32_t priority,
                                                    Outcome* outcome, std::string* problem,
                                                    const std::string& busAddress = {});
  // Gives the card back: the name is released, and the previous holder,
  // which watches it, takes the card again.
  ~DeviceReservation();
  DeviceReservation(const DeviceReservation&) = delete;
  DeviceReservation& operator=(const DeviceReservation&) = delete;

 private:
  struct State;
  explicit DeviceReservation(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace orvalis
