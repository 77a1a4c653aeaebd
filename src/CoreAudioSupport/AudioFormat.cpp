#include "CoreAudioSupport/AudioFormat.h"

#include "CoreAudioSupport/AudioTypePrinter.h"
#include "CorePlayer/records/CorePlayerPreferences.h"

namespace orvalis {

AudioFormat AudioFormat::buildWithFormat(const AudioStreamBasicDescription& format) {
  AudioFormat f;
  f.fmt = format;
  return f;
}

std::string AudioFormat::description() const {
  return AudioTypePrinter::stringForAudioStreamBasicDescription(fmt);
}

bool AudioFormat::isMatchForSampleRate(int64_t rate) const {
  if (fmt.mSampleRate == static_cast<double>(rate)) return true;
  if (fmt.mSampleRate != 0) return false;
  return minSampleRate <= rate && rate <= maxSampleRate;
}

bool AudioFormat::isFormat(const AudioFormat& candidate, int64_t rate, int64_t bitDepth,
                           bool integerMode) const {
  return isFormat(candidate, rate, bitDepth, integerMode, CorePlayerPreferences::instance().limitBitDepth());
}

bool AudioFormat::isFormat(const AudioFormat& candidate, int64_t rate, int64_t bitDepth, bool integerMode,
                           int64_t limitBitDepth) const {
  const int64_t bestBits = fmt.mBitsPerChannel;
  const int64_t candidateBits = candidate.fmt.mBitsPerChannel;
  // 1. Above the ceiling.
  if (limitBitDepth >= 2 && candidateBits > limitBitDepth) return false;
  // The ceiling holds for the format the selection starts from (the
  // device's current one) too: any format within it is better.
  if (limitBitDepth >= 2 && bestBits > limitBitDepth) return true;
  // 2. Integer mode not wanted: the mixable one wins.
  const bool bestInteger = isIntegerMode();
  const bool candidateInteger = candidate.isIntegerMode();
  if (!integerMode && bestInteger != candidateInteger) return !candidateInteger;
  // 3. The rate.
  const bool candidateMatches = candidate.isMatchForSampleRate(rate);
  const bool bestMatches = isMatchForSampleRate(rate);
  if (candidateMatches && !bestMatches) return true;
  if (bestMatches && !candidateMatches) return false;
  // 4. Short of the track's bits: more bits win.
  if ((bestBits < bitDepth || candidateBits < bitDepth) && bestBits != candidateBits)
    return candidateBits > bestBits;
  // 5. Same integer mode: the limit decides.
  if (bestInteger == candidateInteger) {
    if (limitBitDepth == 0) return candidateBits == bitDepth && bestBits != bitDepth;
    if (limitBitDepth >= 1) return candidateBits > bestBits;
    return false;
  }
  // 6. Integer mode wanted and only one of them has it.
  return candidateInteger;
}

}  // namespace orvalis
