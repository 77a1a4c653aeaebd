#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Plugins/CoreAudioFileIO/DoPPacker.h"
#include "Plugins/CoreAudioFileIO/FileInputStream.h"

namespace orvalis {

class AudioChunk;
class DSDCapability;

// DSD rate classes, by the DSD rate in bits per second per channel.
enum class DSDRateClass { dsd64, dsd128, dsd256 };

// The class whose window holds the rate: [n × 44 100, n × 44 100 + 44 100)
// for n = 64, 128, 256; nullopt for any other rate (the 48 kHz family
// included). Any thread.
std::optional<DSDRateClass> dsdRateClassOf(int64_t bitsPerSecond);

// Where a hybrid file keeps its DSD stream, from its "ovhv", "ovhc", "ovhr"
// and "ovhd" atoms.
struct HybridDSDInfo {
  // File offset and length of the "ovhd" payload (the atom less its header).
  uint64_t dataOffset = 0;
  uint64_t dataSize = 0;
  int64_t channels = 0;
  // Bits per second per channel.
  int64_t sampleRate = 0;
};

// Reads the DSD stream of a hybrid file as chunks of DoP frames in the
// canonical format, at one sixteenth of the DSD rate. Only the first two
// channels are carried. One thread at a time (the reader's).
class DSDStreamReader final {
 public:
  // More DSD channels than any DSD format carries: such a file is not
  // trusted as hybrid (its raw chunk could not sensibly be had).
  static constexpr int64_t kMaxChannels = 8;

  // Any thread. Whether the file is a hybrid file that the capability lets play as DSD,
  // and where its stream lies; nullopt means "play it as PCM". Nothing is
  // read when the capability enables no DSD rate (a null one enables none).
  // Needs version 1, 2 to kMaxChannels channels, a rate inside a window the
  // capability enables, and a stream of at least one whole DoP frame.
  static std::optional<HybridDSDInfo> readDSDDataUsingCapability(const std::string& path,
                                                                 const DSDCapability* capability);

  // Any thread. A reader at the start of the stream, with scratch memory for one second
  // of DSD; null when the file or the memory cannot be had.
  static std::unique_ptr<DSDStreamReader> open(const std::string& path, const HybridDSDInfo& info,
                                               bool dCSDoP);

  DSDStreamReader(const DSDStreamReader&) = delete;
  DSDStreamReader& operator=(const DSDStreamReader&) = delete;

  // DoP frames in the stream: ((bytes × 8) / channels) / 16.
  uint64_t totalFrames() const;
  // DoP frames per second: the DSD rate / 16.
  int64_t sampleRate() const { return info_.sampleRate / 16; }
  const HybridDSDInfo& info() const { return info_; }
  bool dCSDoP() const { return packer_.dCSDoP(); }
  // Index of the next DoP frame to be read.
  uint64_t currentFrame() const { return currentFrame_; }
  // The file position of the next DSD byte read.
  uint64_t streamPosition() const { return stream_->position(); }

  // The next up to `frames` DoP frames (at most one second); null when the
  // output chunk cannot be had, or when nothing is left or the read fails
  // (then `atEnd()` is true). Only whole frames are consumed.
  std::shared_ptr<AudioChunk> readChunk(uint32_t frames);
  bool atEnd() const { return atEnd_; }

  // Moves to the DoP frame at `seconds` (≥ 0): frame = floor(rate × t) / 16,
  // the stream at the start of that frame (past the end: the end). Answers
  // the frame, which is the new currentFrame(). The markers go on
  // alternating from the last frame delivered.
  uint64_t seek(double seconds);

 private:
  DSDStreamReader(std::unique_ptr<FileInputStream> stream, const HybridDSDInfo& info, bool dCSDoP);

  std::unique_ptr<FileInputStream> stream_;
  const HybridDSDInfo info_;
  DoPPacker packer_;
  // One second of interleaved DSD, sized at open.
  std::vector<uint8_t> raw_;
  uint64_t currentFrame_ = 0;
  bool atEnd_ = false;
};

}  // namespace orvalis
