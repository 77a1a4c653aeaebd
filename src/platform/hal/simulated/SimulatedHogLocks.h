#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace orvalis {

// Exclusive (hog) access to simulated devices, shared by the user's
// processes: one lock file per device UID in a private folder, held with
// flock by the owner and holding its pid. The kernel frees the lock of a
// process that dies, so a dead owner never keeps a device.
//
// Not thread-safe: the driver calls it under its own lock.
class SimulatedHogLocks final {
 public:
  // $XDG_RUNTIME_DIR/orvalis, else orvalis-<uid> in $TMPDIR or /tmp.
  static std::filesystem::path defaultDirectory();
  // Creates the folder (mode 0700) when missing; null with the reason when it
  // is not a folder of this user that only this user can enter.
  static std::unique_ptr<SimulatedHogLocks> open(const std::filesystem::path& directory, std::string* error);

  ~SimulatedHogLocks();  // gives back every device held
  SimulatedHogLocks(const SimulatedHogLocks&) = delete;
  SimulatedHogLocks& operator=(const SimulatedHogLocks&) = delete;

  const std::filesystem::path& directory() const { return directory_; }

  // The pid of another process holding the device, else -1.
  int32_t otherOwner(const std::string& uid) const;
  // Takes the device for this process: true when taken (or already held);
  // false with the other owner's pid in *owner (-1 when it cannot be told).
  bool acquire(const std::string& uid, int32_t* owner);
  // Gives the device back; nothing when not held.
  void release(const std::string& uid);
  bool holds(const std::string& uid) const { return held_.count(uid) != 0; }

 private:
  explicit SimulatedHogLocks(std::filesystem::path directory) : directory_(std::move(directory)) {}
  std::filesystem::path fileFor(const std::string& uid) const;

  const std::filesystem::path directory_;
  std::map<std::string, int> held_;  // UID -> descriptor holding the lock
};

}  // namespace orvalis
