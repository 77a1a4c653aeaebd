#include "Plugins/CoreAudioFileIO/CoreAudioFileIOStrategy.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "CorePlayer/records/AudioChunk.h"
#include "CorePlayer/records/CanonicalFormat.h"
#include "CorePlayer/records/TrackContext.h"
#include "app/services/OVLogger.h"
#include "dsd/DSDCapability.h"
#include "platform/toolbox/file/ExtAudioFile.h"

namespace orvalis {

AudioFileIOStrategyClass CoreAudioFileIOStrategy::strategyClass() {
  AudioFileIOStrategyClass c;
  c.name = std::string(kClassName);
  c.buildWithTrackContext =
      [](std::shared_ptr<TrackContext> trackContext,
         std::shared_ptr<DSDCapability> dsdCapability) -> std::shared_ptr<AudioFileIOStrategy> {
    return buildWithTrackContext(std::move(trackContext), std::move(dsdCapability));
  };
  return c;
}

std::optional<std::vector<std::string>> CoreAudioFileIOStrategy::supportedExtensions() {
  std::vector<std::string> extensions = ExtAudioFile::supportedExtensions();
  if (extensions.empty()) return std::nullopt;
  return extensions;
}

std::shared_ptr<CoreAudioFileIOStrategy> CoreAudioFileIOStrategy::buildWithTrackContext(
    std::shared_ptr<TrackContext> trackContext, std::shared_ptr<DSDCapability> dsdCapability) {
  if (!trackContext) return nullptr;
  auto reader = std::make_shared<CoreAudioFileIOStrategy>(std::move(trackContext), std::move(dsdCapability));
  if (!reader->open()) return nullptr;
  return reader;
}

CoreAudioFileIOStrategy::CoreAudioFileIOStrategy(std::shared_ptr<TrackContext> trackContext,
                                                 std::shared_ptr<DSDCapability> dsdCapability)
    : trackContext_(std::move(trackContext)), dsdCapability_(std::move(dsdCapability)) {}

CoreAudioFileIOStrategy::~CoreAudioFileIOStrategy() {
  close();
}

bool CoreAudioFileIOStrategy::open() {
  ExtAudioFileStatus status = ExtAudioFile::open(trackContext_->filePath(), &fileRef_);
  if (status != ExtAudioFileStatus::ok) {
    OV_LOG("Error opening file: %ld", long(statusCode(status)));
    return false;
  }
  AudioStreamBasicDescription fileFormat;
  status = fileRef_->fileDataFormat(&fileFormat);
  if (status != ExtAudioFileStatus::ok) {
    OV_LOG("Error reading file data format: %ld", long(statusCode(status)));
    return false;
  }
  fileUrl_ = trackContext_->url();
  eof_ = false;
  startTime_ = trackContext_->startTime();
  stopTime_ = trackContext_->stopTime();

  // Hybrid DSD files branch off here, before the PCM client format is set.
  dsd_ = false;
  dsdStreamReader_.reset();
  if (readDSDDataUsingCapability(dsdCapability_.get())) {
    dsdStreamReader_ = DSDStreamReader::open(trackContext_->filePath(), dsdInfo_, dCSDoP_);
    if (dsdStreamReader_) {
      dsd_ = true;
      // The whole stream: a stop time limits each read instead.
      totalFrames_ = dsdStreamReader_->totalFrames();
      sampleRate_ = dsdStreamReader_->sampleRate();
      return true;
    }
    // A stream that cannot be had leaves the file to its PCM track.
  }

  status =
      fileRef_->setClientDataFormat(CanonicalFormat::canonicalFormatWithSampleRate(fileFormat.mSampleRate));
  if (status != ExtAudioFileStatus::ok) {
    OV_LOG("Error setting file decoder format: %ld", long(statusCode(status)));
    return false;
  }
  sampleRate_ = int64_t(fileFormat.mSampleRate);
  readBitDepthWithStreamFormat(fileFormat);
  readTotalFrames();
  setupOutputChannelLayout();
  volumeAdjustment_ = trackContext_->volumeAdjustment();
  return true;
}

void CoreAudioFileIOStrategy::close() {
  fileRef_.reset();
  dsdStreamReader_.reset();
}

bool CoreAudioFileIOStrategy::readDSDDataUsingCapability(const DSDCapability* capability) {
  const std::optional<HybridDSDInfo> info =
      DSDStreamReader::readDSDDataUsingCapability(trackContext_->filePath(), capability);
  if (!info) return false;
  dsdInfo_ = *info;
  dCSDoP_ = capability->dCSDoP();
  return true;
}

void CoreAudioFileIOStrategy::readBitDepthWithStreamFormat(const AudioStreamBasicDescription& format) {
  bitDepth_ = format.mBitsPerChannel;
  if (bitDepth_ != 0 || format.mFormatID != fourCharCode("alac")) return;
  // Apple Lossless keeps its source depth in the format flags.
  switch (format.mFormatFlags) {
    case 1:
      bitDepth_ = 16;
      break;
    case 2:
      bitDepth_ = 20;
      break;
    case 3:
      bitDepth_ = 24;
      break;
    case 4:
      bitDepth_ = 32;
      break;
    default:
      break;
  }
}

uint64_t CoreAudioFileIOStrategy::framesAt(double seconds) const {
  const double frames = double(sampleRate_) * seconds;
  if (!(frames > 0)) return 0;
  if (frames >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return uint64_t(frames);
}

void CoreAudioFileIOStrategy::readTotalFrames() {
  const uint64_t stopFrame = framesAt(stopTime_);
  totalFrames_ = 0;
  int64_t length = 0;
  if (fileRef_ && fileRef_->fileLengthFrames(&length) == ExtAudioFileStatus::ok && length > 0) {
    totalFrames_ = uint64_t(length);
  }
  if (stopFrame != 0 && totalFrames_ > stopFrame) totalFrames_ = stopFrame;
}

void CoreAudioFileIOStrategy::setupOutputChannelLayout() {
  AudioChannelLayout layout;
  uint32_t size = 0;
  if (fileRef_->fileChannelLayout(&layout, &size) != ExtAudioFileStatus::ok) return;
  // The decoder maps any source onto the client's two channels.
  layout.mChannelLayoutTag = kAudioChannelLayoutTag_Stereo;
  (void)fileRef_->setClientChannelLayout(layout, size);
}

void CoreAudioFileIOStrategy::seek(double seconds) {
  if (!(seconds >= 0)) return;
  const uint64_t frame = framesAt(seconds);
  if (dsd_) {
    if (dsdStreamReader_) currentFrame_ = dsdStreamReader_->seek(seconds);
    return;
  }
  if (fileRef_) {
    (void)fileRef_->seek(int64_t(std::min<uint64_t>(frame, uint64_t(std::numeric_limits<int64_t>::max()))));
  }
  currentFrame_ = frame;
}

void CoreAudioFileIOStrategy::endTrack() {
  eof_ = true;
  totalFrames_ = currentFrame_;
}

std::shared_ptr<AudioChunk> CoreAudioFileIOStrategy::readChunk() {
  // A chunk holds one second of audio.
  uint32_t frames = uint32_t(sampleRate_);
  // Past the end (a seek beyond it) there is nothing left, rather than an
  // unsigned wrap-around into an impossible request.
  const auto remaining = [this](uint64_t end) { return currentFrame_ >= end ? 0 : end - currentFrame_; };
  if (stopTime_ > 0) {
    const uint64_t stopFrame = framesAt(stopTime_);
    if (uint64_t(frames) + currentFrame_ > stopFrame) frames = uint32_t(remaining(stopFrame));
  } else if (uint64_t(frames) + currentFrame_ > totalFrames_) {
    frames = uint32_t(remaining(totalFrames_));
  }

  if (dsd_) return readDSDChunk(frames);

  if (!fileRef_ || eof_) return nullptr;
  if (frames == 0) {
    endTrack();
    return nullptr;
  }
  std::shared_ptr<AudioChunk> chunk = AudioChunk::buildWithSampleCapacity(frames);
  if (!chunk) return nullptr;

  for (;;) {
    const AudioBuffer buffer{2, uint32_t(chunk->bufferSize()), chunk->rawBuffer()};
    uint32_t delivered = frames;
    if (fileRef_->read(&delivered, buffer) == ExtAudioFileStatus::ok) {
      if (delivered == 0) break;
      currentFrame_ += delivered;
      chunk->truncateToSamples(delivered);
      return chunk;
    }
    // A failed read is retried smaller on a freshly opened decoder.
    frames /= 8;
    close();
    // A file that has gone (drive ejected, file deleted) cannot be
    // re-opened: the track ends where reading stopped.
    if (!open()) break;
    (void)fileRef_->seek(int64_t(currentFrame_));
    if (frames == 0) break;
  }
  chunk->dispose();
  endTrack();
  return nullptr;
}

std::shared_ptr<AudioChunk> CoreAudioFileIOStrategy::readDSDChunk(uint32_t frames) {
  if (!dsdStreamReader_ || eof_) return nullptr;
  std::shared_ptr<AudioChunk> chunk = dsdStreamReader_->readChunk(frames);
  if (!chunk) {
    // Nothing left, or the read failed: the track ends where reading stopped.
    if (dsdStreamReader_->atEnd()) endTrack();
    return nullptr;
  }
  currentFrame_ += uint64_t(chunk->samples());
  return chunk;
}

}  // namespace orvalis
