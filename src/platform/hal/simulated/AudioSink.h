#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/AudioStreamBasicDescription.h"

namespace orvalis {

// Where a simulated device puts what it receives on its stereo channels:
// interleaved left/right frames in the stream's physical format, bytes
// exactly as the I/O procedure wrote them.
class AudioSink {
 public:
  virtual ~AudioSink() = default;
  // I/O thread of the device: the format of the frames that follow (2
  // channels); called before the first write and whenever the format changes.
  virtual void begin(const AudioStreamBasicDescription& format) = 0;
  // I/O thread of the device.
  virtual void write(const uint8_t* frames, size_t bytes) = 0;
  // I/O thread, when the device stops.
  virtual void end() {}
};

class DiscardSink final : public AudioSink {
 public:
  void begin(const AudioStreamBasicDescription&) override {}
  void write(const uint8_t*, size_t) override {}
};

// Keeps everything in memory, one segment per format. Reads from any thread.
class MemorySink final : public AudioSink {
 public:
  struct Segment {
    AudioStreamBasicDescription format;
    std::vector<uint8_t> bytes;
  };
  // Bytes beyond the limit are counted, not kept.
  explicit MemorySink(size_t limitBytes = size_t(256) << 20) : limit_(limitBytes) {}
  MemorySink(const MemorySink&) = delete;
  MemorySink& operator=(const MemorySink&) = delete;

  void begin(const AudioStreamBasicDescription& format) override;
  void write(const uint8_t* frames, size_t bytes) override;

  // Any thread.
  std::vector<Segment> segments() const;
  std::vector<uint8_t> bytes() const;  // all segments joined
  uint64_t droppedBytes() const;
  void clear();

 private:
  const size_t limit_;
  mutable std::mutex lock_;
  // Written on the I/O thread, read by any thread; under lock_.
  std::vector<Segment> segments_;
  size_t kept_ = 0;
  uint64_t dropped_ = 0;
};

// Writes a WAV file in the device's physical format (WAVE_FORMAT_EXTENSIBLE
// for float, for containers wider than the valid bits and for more than 16
// bits). A format change closes the file and goes on in "<stem>-2.wav", ...
class WavFileSink final : public AudioSink {
 public:
  explicit WavFileSink(std::filesystem::path path);
  ~WavFileSink() override;
  WavFileSink(const WavFileSink&) = delete;
  WavFileSink& operator=(const WavFileSink&) = delete;

  void begin(const AudioStreamBasicDescription& format) override;
  void write(const uint8_t* frames, size_t bytes) override;
  void end() override;

  // Any thread: the files written so far, in order.
  std::vector<std::filesystem::path> files() const;
  // Any thread: false once a write failed.
  bool ok() const;

 private:
  void closeLocked();

  const std::filesystem::path path_;
  mutable std::mutex lock_;
  // All below: written on the I/O thread, under lock_.
  std::FILE* file_ = nullptr;
  AudioStreamBasicDescription format_{};
  bool haveFormat_ = false;
  uint64_t dataBytes_ = 0;
  std::vector<std::filesystem::path> files_;
  bool ok_ = true;
};

// "discard", "memory" or "wav:<path>"; null for anything else.
std::shared_ptr<AudioSink> makeAudioSink(const std::string& name);

// The 44- or 68-byte header of a WAV file holding dataBytes of the format.
std::vector<uint8_t> wavHeader(const AudioStreamBasicDescription& format, uint64_t dataBytes);

}  // namespace orvalis
