/*
 * Finds the DSD stream inside a hybrid MPEG-4 file and turns it into chunks of DoP frames. The
 * static probe reads the file's atoms and answers where the stream lies; open() checks that
 * description against the real file and sizes the scratch buffer. After that, readChunk() and
 * seek() both work through the stream's file position, from which each read derives how much is
 * left. The packer keeps its marker state across reads and seeks, so the alternation carries on
 * from chunk to chunk.
 */
#include "Plugins/CoreAudioFileIO/DSDStreamReader.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "CorePlayer/records/AudioChunk.h"
#include "Plugins/CoreAudioFileIO/MP4AtomicParser.h"
#include "app/services/OVLogger.h"
#include "dsd/DSDCapability.h"

namespace orvalis {

namespace {

constexpr int64_t kBaseRate = 44100;

bool enables(const DSDCapability& capability, DSDRateClass rateClass) {
  switch (rateClass) {
    case DSDRateClass::dsd64:
      return capability.dsd64Enabled();
    case DSDRateClass::dsd128:
      return capability.dsd128Enabled();
    case DSDRateClass::dsd256:
      return capability.dsd256Enabled();
  }
  return false;
}

}  // namespace

std::optional<DSDRateClass> dsdRateClassOf(int64_t r) {
  // The window for 64 runs from 2822400 up to, but not including, 2866500; a rate of 3072000 (64 ×
  // 48000) falls between two windows and matches none.
  const auto inWindow = [r](int64_t multiple) {
    return r >= multiple * kBaseRate && r < (multiple + 1) * kBaseRate;
  };
  if (inWindow(64)) return DSDRateClass::dsd64;
  if (inWindow(128)) return DSDRateClass::dsd128;
  if (inWindow(256)) return DSDRateClass::dsd256;
  return std::nullopt;
}

std::optional<HybridDSDInfo> DSDStreamReader::readDSDDataUsingCapability(const std::string& path,
                                                                         const DSDCapability* capability) {
  if (!capability ||
      !(capability->dsd64Enabled() || capability->dsd128Enabled() || capability->dsd256Enabled())) {
    return std::nullopt;
  }
  const std::shared_ptr<MP4AtomicParser> parser = MP4AtomicParser::buildWithFileURL(path);
  if (!parser) return std::nullopt;

  const MP4Atom* version = parser->atom("ovhv");
  if (!version || version->integerValue != 1) return std::nullopt;
  // Fewer than two channels would leave the right side without bytes (or
  // divide by zero); more than any DSD format has is not a stream to trust.
  const MP4Atom* channels = parser->atom("ovhc");
  if (!channels || channels->payloadSize() < 4 || channels->integerValue < 2 ||
      channels->integerValue > kMaxChannels) {
    return std::nullopt;
  }
  const MP4Atom* rate = parser->atom("ovhr");
  // A missing rate atom becomes rate 0, which lies in no window, so the class check below rejects
  // it too.
  const int64_t r = rate ? rate->integerValue : 0;
  const std::optional<DSDRateClass> rateClass = dsdRateClassOf(r);
  if (!rateClass || !enables(*capability, *rateClass)) return std::nullopt;
  const MP4Atom* data = parser->atom("ovhd");
  if (!data) return std::nullopt;

  HybridDSDInfo info;
  info.dataOffset = data->dataOffset;
  // The size field counts the header too: the stream is what follows it.
  info.dataSize = data->payloadSize();
  info.channels = channels->integerValue;
  info.sampleRate = r;
  // One DoP frame takes 2 bytes per channel: with 2 channels, a payload under 4 bytes holds no
  // frame.
  if (info.dataSize < uint64_t(2 * info.channels)) return std::nullopt;
  return info;
}

std::unique_ptr<DSDStreamReader> DSDStreamReader::open(const std::string& path, const HybridDSDInfo& info,
                                                       bool dCSDoP) {
  if (info.channels < 2 || info.channels > kMaxChannels || !dsdRateClassOf(info.sampleRate)) return nullptr;
  std::unique_ptr<FileInputStream> stream = FileInputStream::open(path);
  if (!stream) {
    OV_LOG("Error opening DSD stream: %s", path.c_str());
    return nullptr;
  }
  // Compared by subtraction because dataOffset + dataSize could wrap around; the first test keeps
  // the subtraction from going below zero.
  if (info.dataOffset > stream->size() || info.dataSize > stream->size() - info.dataOffset) {
    OV_LOG("DSD stream lies past the end of file: %s", path.c_str());
    return nullptr;
  }
  std::unique_ptr<DSDStreamReader> reader(new DSDStreamReader(std::move(stream), info, dCSDoP));
  try {
    // For 2 channels at 2822400 bits per second this is 176400 frames × 4 bytes = 705600 bytes.
    reader->raw_.resize(size_t(reader->sampleRate()) * size_t(reader->packer_.bytesPerFrame()));
  } catch (const std::bad_alloc&) {
    OV_LOG("Error allocating DSD read buffer: %s", path.c_str());
    return nullptr;
  }
  return reader;
}

DSDStreamReader::DSDStreamReader(std::unique_ptr<FileInputStream> stream, const HybridDSDInfo& info,
                                 bool dCSDoP)
    : stream_(std::move(stream)), info_(info), packer_(info.channels, dCSDoP) {
  stream_->seek(info_.dataOffset);
}

uint64_t DSDStreamReader::totalFrames() const {
  // Both divisions truncate: 10 bytes in 2 channels are 40 bits per channel, hence 2 frames, and
  // the last 2 bytes are not counted.
  return ((info_.dataSize * 8) / uint64_t(info_.channels)) / 16;
}

std::shared_ptr<AudioChunk> DSDStreamReader::readChunk(uint32_t frames) {
  const int64_t bytesPerFrame = packer_.bytesPerFrame();
  const uint64_t capacityFrames = raw_.size() / uint64_t(bytesPerFrame);
  const uint64_t dataEnd = info_.dataOffset + info_.dataSize;
  const uint64_t position = stream_->position();
  // Bounded by the payload's end, not the file's, so atoms that follow the stream are not packed
  // as audio; a partial last frame is dropped by the division.
  const uint64_t leftFrames = position < dataEnd ? (dataEnd - position) / uint64_t(bytesPerFrame) : 0;
  const uint64_t wanted = std::min({uint64_t(frames), capacityFrames, leftFrames});
  if (wanted == 0) {
    atEnd_ = true;
    return nullptr;
  }
  // Obtained before the stream is read, so a failure here leaves the position and atEnd_ as they
  // were and the same frames can still be read.
  std::shared_ptr<AudioChunk> chunk = AudioChunk::buildWithSampleCapacity(int64_t(frames));
  if (!chunk) return nullptr;

  const int64_t got = stream_->read(raw_.data(), int64_t(wanted) * bytesPerFrame);
  const int64_t packable = packer_.framesIn(got);
  if (packable <= 0) {
    // A read shorter than one frame has moved the position, so it is put back on the frame
    // boundary.
    stream_->seek(position);
    chunk->dispose();
    atEnd_ = true;
    return nullptr;
  }
  // A short read's broken last frame is read again next time, so the byte
  // order of the channels never slips.
  stream_->seek(position + uint64_t(packable * bytesPerFrame));
  packer_.pack(raw_.data(), packable * bytesPerFrame, chunk->buffer());
  chunk->truncateToSamples(packable);
  currentFrame_ += uint64_t(packable);
  return chunk;
}

uint64_t DSDStreamReader::seek(double seconds) {
  // At 2822400 bits per second, 0.5 s is bit 1411200, so frame 88200, which is byte 352800 of a
  // 2-channel stream. Zero, negative and NaN times give frame 0.
  const double bits = seconds > 0 ? std::floor(double(info_.sampleRate) * seconds) : 0.0;
  // Saturates rather than overflowing for absurd times.
  const uint64_t frame = bits >= 18446744073709551615.0 ? UINT64_MAX / 16 : uint64_t(bits) / 16;
  // Only the byte offset is clamped to the stream's length; the frame kept and answered may lie
  // past totalFrames().
  const uint64_t byteOffset = std::min(frame, totalFrames()) * uint64_t(packer_.bytesPerFrame());
  stream_->seek(info_.dataOffset + byteOffset);
  currentFrame_ = frame;
  atEnd_ = false;
  return frame;
}

}  // namespace orvalis
