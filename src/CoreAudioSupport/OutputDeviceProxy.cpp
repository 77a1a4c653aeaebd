/*
 * Chooses the format a device should play a track in and hands it to that device. The device's
 * present format and its format list go through selectFormat(), and configureWithSampleRate()
 * passes on the winner. The proxy stores nothing but the device, so each answer reflects the
 * device and the bit depth limit at the time of the call.
 */
#include "CoreAudioSupport/OutputDeviceProxy.h"

#include <algorithm>

#include "CorePlayer/records/CorePlayerPreferences.h"

namespace orvalis {

AudioFormat selectFormat(const AudioFormat& current, const std::vector<AudioFormat>& formats,
                         uint32_t totalChannels, int64_t rate, int64_t bitDepth, bool integerMode,
                         int64_t limitBitDepth) {
  AudioFormat best = current;
  for (const auto& format : formats) {
    if (!format.isLPCM()) continue;
    if (!format.isStereo() && totalChannels != 1) continue;
    if (best.isFormat(format, rate, bitDepth, integerMode, limitBitDepth)) best = format;
  }
  // A rate of zero marks a range format, which needs a concrete rate. In a range of 44100 to
  // 192000, a wanted 96000 is kept, while 384000 becomes 192000.
  if (best.fmt.mSampleRate != 0) return best;
  const bool inRange = best.minSampleRate <= rate && rate <= best.maxSampleRate;
  best.fmt.mSampleRate = static_cast<double>(inRange ? rate : best.maxSampleRate);
  return best;
}

int64_t maxBitDepthOf(const std::vector<AudioFormat>& formats, int64_t limitBitDepth) {
  int64_t bits = 0;
  for (const auto& format : formats) {
    const int64_t b = format.fmt.mBitsPerChannel;
    // Limits below 2 set no ceiling: depths 16, 24 and 32 give 32, but 24 under a limit of 24.
    if (limitBitDepth >= 2 && b > limitBitDepth) continue;
    bits = std::max(bits, b);
  }
  return bits;
}

std::shared_ptr<OutputDeviceProxy> OutputDeviceProxy::buildWithOutputDevice(
    std::shared_ptr<OutputDevice> device) {
  // Refusing null here lets the other methods use device_ unchecked.
  if (!device) return nullptr;
  return std::make_shared<OutputDeviceProxy>(Passkey{}, std::move(device));
}

AudioFormat OutputDeviceProxy::formatMatchingSampleRate(int64_t rate, int64_t bitDepth,
                                                        bool integerMode) const {
  // The current format as the device runs it: its nominal rate, no range.
  const AudioFormat current = AudioFormat::buildWithFormat(device_->physicalFormat().fmt);
  return selectFormat(current, device_->allFormats(), device_->totalChannels(), rate, bitDepth, integerMode,
                      CorePlayerPreferences::instance().limitBitDepth());
}

void OutputDeviceProxy::configureWithSampleRate(int64_t rate, int64_t bitDepth, bool integerMode) {
  device_->configureWithFormat(formatMatchingSampleRate(rate, bitDepth, integerMode));
}

bool OutputDeviceProxy::isIntegerMode() const {
  return AudioFormat::buildWithFormat(device_->physicalFormat().fmt).isIntegerMode();
}

int64_t OutputDeviceProxy::maxSampleRate() const {
  const auto rates = device_->supportedSampleRates();
  // Takes the last rate as the highest, so it relies on the device listing them in ascending
  // order.
  return rates.empty() ? 0 : rates.back();
}

int64_t OutputDeviceProxy::maxBitDepth() const {
  return maxBitDepthOf(device_->allFormats(), CorePlayerPreferences::instance().limitBitDepth());
}

}  // namespace orvalis
