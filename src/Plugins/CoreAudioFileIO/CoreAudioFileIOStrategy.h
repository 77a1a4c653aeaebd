#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorePlayer/fileio/AudioFileIOStrategy.h"
#include "Plugins/CoreAudioFileIO/DSDStreamReader.h"
#include "platform/audio/AudioStreamBasicDescription.h"

namespace orvalis {

class ExtAudioFile;

// The system's file reader: decodes any file the platform's audio-file
// layer reads into one-second chunks of canonical frames at the file's own
// rate, from the track's start time to its stop time.
//
// Used by one thread at a time (the player builds and seeks it on the main
// thread, the chain's reading operation reads it); it takes no lock.
class CoreAudioFileIOStrategy final : public AudioFileIOStrategy {
 public:
  static constexpr std::string_view kClassName = "CoreAudioFileIOStrategy";

  // Any thread. The class as the reader registry keeps it.
  static AudioFileIOStrategyClass strategyClass();
  // Any thread. The extensions the platform's decoder reads; nullopt when it
  // cannot tell.
  static std::optional<std::vector<std::string>> supportedExtensions();

  // Any thread (the player's: main). A new reader for the track, opened;
  // null when the file cannot be opened (logged). The capability is kept for
  // hybrid DSD files.
  static std::shared_ptr<CoreAudioFileIOStrategy> buildWithTrackContext(
      std::shared_ptr<TrackContext> trackContext, std::shared_ptr<DSDCapability> dsdCapability);

  CoreAudioFileIOStrategy(std::shared_ptr<TrackContext> trackContext,
                          std::shared_ptr<DSDCapability> dsdCapability);
  ~CoreAudioFileIOStrategy() override;
  CoreAudioFileIOStrategy(const CoreAudioFileIOStrategy&) = delete;
  CoreAudioFileIOStrategy& operator=(const CoreAudioFileIOStrategy&) = delete;

  // The reader's thread. Opens (or re-opens) the decoder and reads every
  // field anew; false with a log line when the file or its format cannot be
  // had.
  bool open();

  // AudioFileIOStrategy; the reader's thread.
  void close() override;
  void seek(double seconds) override;
  std::shared_ptr<AudioChunk> readChunk() override;
  std::string fileUrl() const override { return fileUrl_; }
  uint32_t bitDepth() const override { return bitDepth_; }
  int64_t sampleRate() const override { return sampleRate_; }
  uint64_t totalFrames() const override { return totalFrames_; }
  uint64_t currentFrame() const override { return currentFrame_; }
  bool eof() const override { return eof_.load(std::memory_order_acquire); }
  double volumeAdjustment() const override { return volumeAdjustment_; }
  bool dsd() const override { return dsd_; }

  // Steps of open(); the reader's thread.
  void readBitDepthWithStreamFormat(const AudioStreamBasicDescription& format);
  void readTotalFrames();
  void setupOutputChannelLayout();
  // Step of open(): whether the file is a hybrid file that the capability
  // lets play as DSD, with the DSD description filled in. A null capability
  // enables nothing, and then the file is not read.
  bool readDSDDataUsingCapability(const DSDCapability* capability);

 private:
  // Frames in `seconds` at the file's rate, truncated, except that a time a
  // rounding hair below a whole frame (frame / rate) is that frame; 0 for no
  // time, and saturated rather than overflowing for absurd times.
  uint64_t framesAt(double seconds) const;
  // The end of reading: the end is where reading actually stopped.
  void endTrack();
  // Logs the damage the decoder skipped in the last read; answers the
  // frames it held, as far as they are known.
  uint64_t noteDamage();
  std::shared_ptr<AudioChunk> readDSDChunk(uint32_t frames);

  std::shared_ptr<TrackContext> trackContext_;
  std::shared_ptr<DSDCapability> dsdCapability_;
  std::unique_ptr<ExtAudioFile> fileRef_;
  std::string fileUrl_;
  // Written by the reading thread, read by the main thread as the reading
  // ends (a held resampled end may start another reading meanwhile).
  std::atomic<bool> eof_{false};
  bool dsd_ = false;
  uint32_t bitDepth_ = 0;
  int64_t sampleRate_ = 0;
  uint64_t totalFrames_ = 0;
  // Whether totalFrames_ is the file's counted length; an estimate or
  // none leaves the end to the decoder (totalFrames_ then grows with
  // reading).
  bool lengthKnown_ = false;
  uint64_t currentFrame_ = 0;
  int damageLines_ = 0;
  // Read failures retried on a re-opened file, and where the last was: a
  // few over a track, each at least a chunk after the one before.
  static constexpr int kMaxRetrySeries = 8;
  int retrySeries_ = 0;
  uint64_t lastRetryFrame_ = 0;
  double startTime_ = 0;
  double stopTime_ = 0;
  double volumeAdjustment_ = 0;
  // The DSD path: where the stream lies, its DoP variant, and the stream.
  HybridDSDInfo dsdInfo_;
  bool dCSDoP_ = false;
  std::unique_ptr<DSDStreamReader> dsdStreamReader_;
};

}  // namespace orvalis
