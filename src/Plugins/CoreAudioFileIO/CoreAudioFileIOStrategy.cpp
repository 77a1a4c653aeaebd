#include "Plugins/CoreAudioFileIO/CoreAudioFileIOStrategy.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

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

uint64_t CoreAudioFileIOStrategy::stopFrameAt(double seconds) const {
  // A stop time that names frame N (N / rate, as the library player reports
  // a track's end) multiplies back to a hair below N; truncating that would
  // drop the track's last frame at a gapless join.
  constexpr double kRoundingSlackFrames = 1e-6;
  if (!(sampleRate_ > 0)) return framesAt(seconds);
  return framesAt(seconds + kRoundingSlackFrames / double(sampleRate_));
}

void CoreAudioFileIOStrategy::readTotalFrames() {
  const uint64_t stopFrame = stopFrameAt(stopTime_);
  totalFrames_ = 0;
  int64_t length = 0;
  if (fileRef_ && fileRef_->fileLengthFrames(&length) == ExtAudioFileStatus::ok && length > 0) {
    totalFrames_ = uint64_t(length);
  }
  // A stored length of 0 says as little as none: such files are read to
  // their end like those whose length is only estimated.
  lengthKnown_ = fileRef_ && fileRef_->fileLengthIsExact() && length >= 0;
  if (!lengthKnown_) totalFrames_ = std::max(totalFrames_, currentFrame_);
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

uint64_t CoreAudioFileIOStrategy::noteDamage() {
  const ExtAudioFile::Damage damage = fileRef_->takeDamage();
  if (damage.regions == 0) return 0;
  // Once per damaged place; a file damaged all through says so a few times.
  constexpr int kMaxDamageLines = 8;
  if (damageLines_ < kMaxDamageLines) {
    const int64_t frame = std::max<int64_t>(0, damage.firstFrame);
    OV_LOG("Skipped damaged audio data at %.3f s (frame %lld%s) in %s",
           sampleRate_ > 0 ? double(frame) / double(sampleRate_) : 0.0, static_cast<long long>(frame),
           damage.regions > 1 ? (", and " + std::to_string(damage.regions - 1) + " more places").c_str() : "",
           trackContext_->filePath().c_str());
  } else if (damageLines_ == kMaxDamageLines) {
    OV_LOG("Further damaged audio data in %s is skipped without a note", trackContext_->filePath().c_str());
  }
  ++damageLines_;
  return uint64_t(std::max<int64_t>(0, damage.framesLost));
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
    const uint64_t stopFrame = stopFrameAt(stopTime_);
    if (uint64_t(frames) + currentFrame_ > stopFrame) frames = uint32_t(remaining(stopFrame));
  } else if (lengthKnown_ && uint64_t(frames) + currentFrame_ > totalFrames_) {
    // An unknown or estimated length does not end reading: the decoder does.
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

  bool retrying = false;
  for (;;) {
    const AudioBuffer buffer{2, uint32_t(chunk->bufferSize()), chunk->rawBuffer()};
    uint32_t delivered = frames;
    const ExtAudioFileStatus status = fileRef_->read(&delivered, buffer);
    // Skipped damage moves the position on by what it held, so that a stop
    // time or a re-open still finds its frame.
    currentFrame_ += noteDamage();
    if (status == ExtAudioFileStatus::ok) {
      if (delivered == 0) break;
      currentFrame_ += delivered;
      if (!lengthKnown_) totalFrames_ = std::max(totalFrames_, currentFrame_);
      chunk->truncateToSamples(delivered);
      return chunk;
    }
    // A failed read is retried smaller on a freshly opened decoder. A
    // failure soon after an earlier one, where the retries got little
    // further, ends the track: re-opening again would only go round in
    // the same place.
    if (!retrying) {
      retrying = true;
      const bool soonAgain = retrySeries_ > 0 && currentFrame_ < lastRetryFrame_ + uint64_t(sampleRate_);
      if (soonAgain || retrySeries_ >= kMaxRetrySeries) break;
      ++retrySeries_;
      lastRetryFrame_ = currentFrame_;
    }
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
