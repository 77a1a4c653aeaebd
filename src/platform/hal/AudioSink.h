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

// Writes a WAV file of the device's samples that common tools read exactly:
// the bytes as the device received them, declared as plain integers of the
// container's width when the valid bits sit high in a wider container (the
// low bits are zero, so each sample reads as its exact value), with the
// device's own word layout kept in a LIST/INFO comment then.
// WAVE_FORMAT_EXTENSIBLE for float, for more than 16 bits and for more than
// two channels. A format change closes the file and goes on in
// "<stem>-2.wav", ... A write that fails (full disk) ends the capture: the
// file it was writing is removed, nothing more is written, and ok() and
// error() tell.
class WavFileSink final : public AudioSink {
 public:
  explicit WavFileSink(std::filesystem::path path);
  ~WavFileSink() override;
  WavFileSink(const WavFileSink&) = delete;
  WavFileSink& operator=(const WavFileSink&) = delete;

  void begin(const AudioStreamBasicDescription& format) override;
  void write(const uint8_t* frames, size_t bytes) override;
  void end() override;

  // Any thread: makes the header count the data written so far and pushes
  // the file out, so that a process killed after it leaves a readable file.
  void updateHeader();
  // Any thread: the files written so far, in order (a failed one is gone).
  std::vector<std::filesystem::path> files() const;
  // Any thread: false once a write failed.
  bool ok() const;
  // Any thread: why the capture failed (the file and the system's reason);
  // empty while ok.
  std::string error() const;

 private:
  void closeLocked();
  bool rewriteHeaderLocked();
  // Ends the capture after a failed call; `error` is its errno.
  void failLocked(int error, const std::string& what);

  const std::filesystem::path path_;
  mutable std::mutex lock_;
  // All below: written on the I/O thread (and by updateHeader), under lock_.
  std::FILE* file_ = nullptr;
  std::filesystem::path current_;
  bool currentIsRegular_ = false;
  AudioStreamBasicDescription format_{};
  bool haveFormat_ = false;
  uint64_t dataBytes_ = 0;
  std::vector<std::filesystem::path> files_;
  bool ok_ = true;
  std::string error_;
};

// "discard", "memory" or "wav:<path>"; null for anything else.
std::shared_ptr<AudioSink> makeAudioSink(const std::string& name);

// The header of a WAV file holding dataBytes of the format: 44 or 68 bytes,
// and a LIST/INFO comment after "fmt " when the device's words are declared
// otherwise than the device holds them (see WavFileSink). Its size depends on
// the format only.
std::vector<uint8_t> wavHeader(const AudioStreamBasicDescription& format, uint64_t dataBytes);

// How the device holds its samples, for people: "24-bit integer, high-aligned
// in 32-bit little-endian words, integer mode, 96000 Hz".
std::string deviceWordLayout(const AudioStreamBasicDescription& format);

}  // namespace orvalis
