#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace orvalis {

class AudioChunk;
class DSDCapability;
class TrackContext;

// A file reader: decodes one track into chunks of canonical frames. The
// player builds one per track through AudioFileIOStrategyRepository, seeks
// it once, and hands it to the chain's reading operation, which alone uses it
// from then on. Every method is called by the thread that currently uses
// the reader, one thread at a time; there is no lock inside.
class AudioFileIOStrategy {
 public:
  virtual ~AudioFileIOStrategy() = default;

  // Releases the decoder and any stream; a second call does nothing.
  virtual void close() = 0;
  // Positions the reader at `seconds` from the start of the file; negative
  // times (and NaN) are ignored.
  virtual void seek(double seconds) = 0;
  // The next chunk of decoded canonical frames, or null at the end of the
  // track or on a read failure.
  virtual std::shared_ptr<AudioChunk> readChunk() = 0;

  // The file being read, as the track context named it.
  virtual std::string fileUrl() const = 0;
  // Bits per sample of the source; 0 when it has none (lossy codecs).
  virtual uint32_t bitDepth() const = 0;
  // Frames per second of the chunks readChunk delivers.
  virtual int64_t sampleRate() const = 0;
  // Index of the frame at which reading ends: the file's length or the stop
  // point; after the end, where reading actually stopped.
  virtual uint64_t totalFrames() const = 0;
  // Index of the next frame to be read.
  virtual uint64_t currentFrame() const = 0;
  virtual bool eof() const = 0;
  // The track's volume adjustment in dB, copied from its context.
  virtual double volumeAdjustment() const = 0;
  // The reader delivers DSD packed as DoP frames.
  virtual bool dsd() const = 0;
};

// A reader class as the registry keeps it: its name and its class-level
// builders. `buildWithTrackContext` makes and opens a reader, or answers
// null when the file cannot be opened; `initWithURL` is optional (empty when
// the class offers no reader for a bare URL).
struct AudioFileIOStrategyClass {
  using Builder = std::function<std::shared_ptr<AudioFileIOStrategy>(std::shared_ptr<TrackContext>,
                                                                     std::shared_ptr<DSDCapability>)>;
  using URLInitialiser = std::function<std::shared_ptr<AudioFileIOStrategy>(const std::string& url)>;

  std::string name;
  Builder buildWithTrackContext;
  URLInitialiser initWithURL;
};

}  // namespace orvalis
