/*
 * Reads a device's output streams and their formats from the device layer, and writes a stream's
 * physical format. allAudioStreamForDeviceId turns the ID list into objects and runs postInit on
 * each, which fills the starting channel and the channel total. Format queries are not cached: the
 * current formats go through readFormat, and the list of available ones is fetched anew by each
 * caller, including readTotalChannels and description.
 */
#include "CoreAudioSupport/AudioStream.h"

#include <algorithm>
#include <cstdio>

#include "CoreAudioSupport/AudioTypePrinter.h"
#include "app/services/OVLogger.h"
#include "platform/hal/AudioHardware.h"

namespace orvalis {
namespace {

AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMaster};
}

}  // namespace

std::optional<std::vector<AudioObjectID>> AudioStream::allAudioStreamIDsForDeviceId(AudioObjectID deviceId) {
  const AudioObjectPropertyAddress address{kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput,
                                           kAudioObjectPropertyElementMaster};
  uint32_t size = 0;
  if (AudioObjectGetPropertyDataSize(deviceId, &address, 0, nullptr, &size) != kAudioHardwareNoError)
    return std::nullopt;
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  // The size is passed in as the buffer's capacity and comes back as the bytes delivered.
  size = static_cast<uint32_t>(ids.size() * sizeof(AudioObjectID));
  if (AudioObjectGetPropertyData(deviceId, &address, 0, nullptr, &size, ids.data()) != kAudioHardwareNoError)
    return std::nullopt;
  // The list can shrink between the two calls. With room for three IDs (12 bytes) and 8 bytes
  // delivered, this drops the last entry, which would otherwise remain as ID 0.
  ids.resize(size / sizeof(AudioObjectID));
  return ids;
}

std::vector<std::shared_ptr<AudioStream>> AudioStream::allAudioStreamForDeviceId(AudioObjectID deviceId) {
  std::vector<std::shared_ptr<AudioStream>> streams;
  const auto ids = allAudioStreamIDsForDeviceId(deviceId);
  // An unreadable list and a device without output streams look the same to the caller here: both
  // give an empty vector.
  if (!ids) return streams;
  for (size_t i = 0; i < ids->size(); ++i) {
    // The position in the layer's list becomes the stream's index, counted from 0.
    auto stream = buildWithStreamId((*ids)[i], static_cast<int64_t>(i));
    // Without this step both channel fields stay 0 and hasStereoFormat answers false for every
    // stream.
    stream->postInit();
    streams.push_back(std::move(stream));
  }
  return streams;
}

std::shared_ptr<AudioStream> AudioStream::buildWithStreamId(AudioObjectID streamId, int64_t streamIdx) {
  return std::shared_ptr<AudioStream>(new AudioStream(streamId, streamIdx));
}

void AudioStream::postInit() {
  readStartingChannel();
  readTotalChannels();
}

void AudioStream::readStartingChannel() {
  uint32_t channel = 0;
  // A failed read leaves the field as it was, which is 0 on a new object.
  if (AudioObjectGetValue(streamId_, globalAddress(kAudioStreamPropertyStartingChannel), &channel) ==
      kAudioHardwareNoError)
    startingChannel_ = channel;
}

void AudioStream::readTotalChannels() {
  // Takes the widest format: channel counts of 2, 2 and 8 give 8, and an empty list gives 0.
  // Clearing first keeps an earlier, larger total from surviving a repeated call.
  totalChannels_ = 0;
  for (const auto& f : allPhysicalFormats())
    totalChannels_ = std::max(totalChannels_, f.fmt.mChannelsPerFrame);
}

AudioFormat AudioStream::readFormat(uint32_t selector) const {
  AudioStreamBasicDescription f{};
  // Clearing on failure guarantees an all-zero record even if the call had touched part of it.
  if (AudioObjectGetValue(streamId_, globalAddress(selector), &f) != kAudioHardwareNoError) f = {};
  return AudioFormat::buildWithFormat(f);
}

AudioFormat AudioStream::currentPhysicalFormat() const {
  return readFormat(kAudioStreamPropertyPhysicalFormat);
}

AudioFormat AudioStream::currentVirtualFormat() const {
  return readFormat(kAudioStreamPropertyVirtualFormat);
}

std::vector<AudioFormat> AudioStream::allPhysicalFormats() const {
  std::vector<AudioFormat> formats;
  const auto address = globalAddress(kAudioStreamPropertyAvailablePhysicalFormats);
  uint32_t size = 0;
  if (AudioObjectGetPropertyDataSize(streamId_, &address, 0, nullptr, &size) != kAudioHardwareNoError)
    return formats;
  const size_t count = size / sizeof(AudioStreamRangedDescription);
  if (count < 1) return formats;
  std::vector<AudioStreamRangedDescription> entries(count);
  size = static_cast<uint32_t>(count * sizeof(AudioStreamRangedDescription));
  if (AudioObjectGetPropertyData(streamId_, &address, 0, nullptr, &size, entries.data()) !=
      kAudioHardwareNoError)
    return formats;
  // Keeps only the entries the second call filled, so no zeroed format reaches the list.
  entries.resize(size / sizeof(AudioStreamRangedDescription));
  for (const auto& e : entries) {
    AudioFormat f = AudioFormat::buildWithFormat(e.mFormat);
    // The bounds become whole hertz, the unit in which isMatchForSampleRate compares them with a
    // track's integer rate.
    f.minSampleRate = static_cast<int64_t>(e.mSampleRateRange.mMinimum);
    f.maxSampleRate = static_cast<int64_t>(e.mSampleRateRange.mMaximum);
    formats.push_back(f);
  }
  return formats;
}

bool AudioStream::setPhysicalFormat(const AudioFormat& format) {
  const AudioStreamBasicDescription current = currentPhysicalFormat().fmt;
  const AudioStreamBasicDescription& wanted = format.fmt;
  // Skips the write when the stream already runs in the wanted format. A wanted rate of 0 accepts
  // the current rate, so a stream at 44100 and 24 bits stays untouched when asked for rate 0 and
  // 24 bits with equal flags, format ID and channels. Flags are compared whole, so a mixable and a
  // non-mixable format count as different.
  if ((current.mSampleRate == wanted.mSampleRate || wanted.mSampleRate == 0) &&
      current.mBitsPerChannel == wanted.mBitsPerChannel && current.mFormatFlags == wanted.mFormatFlags &&
      current.mFormatID == wanted.mFormatID && current.mChannelsPerFrame == wanted.mChannelsPerFrame)
    return false;
  const auto address = globalAddress(kAudioStreamPropertyPhysicalFormat);
  const OSStatus status = AudioObjectSetPropertyData(streamId_, &address, 0, nullptr, sizeof wanted, &wanted);
  if (status != kAudioHardwareNoError) {
    OV_LOG("Could not set physical format: %ld\n%s", static_cast<long>(status), format.description().c_str());
    return false;
  }
  return true;
}

std::string AudioStream::description() const {
  // One snapshot serves both the printed count and the loop, so they agree even if the device's
  // list changes meanwhile.
  const auto formats = allPhysicalFormats();
  std::string text = formatString("Stream ID: %d\n", static_cast<int>(streamId_));
  text += formatString("Stream Number: %ld\n", static_cast<long>(streamIdx_));
  text += formatString("Starting Channel: %ld\n", static_cast<long>(startingChannel_));
  text += formatString("Total Channels: %d\n", static_cast<int>(totalChannels_));
  text += formatString("Total Physical Formats: %ld\n\n", static_cast<long>(formats.size()));
  for (size_t i = 0; i < formats.size(); ++i) {
    // Formats are numbered from 1 here, whereas the stream number above is the index from 0.
    text += formatString("Physical Format %ld:\n", static_cast<long>(i + 1));
    text += formats[i].description();
    text += "\n\n";
  }
  return text;
}

}  // namespace orvalis
