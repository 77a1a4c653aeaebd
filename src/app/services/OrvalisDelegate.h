#pragma once

#include <cstdint>
#include <string_view>

namespace orvalis {

// What the application delegate offers the rest of the system (the library
// player side calls it). Main thread.
class OrvalisDelegate {
 public:
  static constexpr std::string_view kProtocolName = "OrvalisDelegate";
  virtual ~OrvalisDelegate() = default;

  virtual bool isPlaying() const = 0;
  virtual void setIsPlaying(bool playing) = 0;
  virtual int64_t sampleRate() const = 0;
  virtual void setSampleRate(int64_t rate) = 0;
  virtual bool enabled() const = 0;
  virtual void setEnabled(bool enabled) = 0;
  virtual bool isSandboxed() const = 0;
  // The menu's "music folder" action: asks for the folder again.
  virtual void showDirectorySelector() = 0;
};

}  // namespace orvalis
