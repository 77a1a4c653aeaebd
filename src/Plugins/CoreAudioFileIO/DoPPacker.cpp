/*
 * Turns interleaved DSD bytes, or a run of idle bytes, into stereo DoP samples. Both paths take
 * one marker per frame from takeMarker(), so audio and silence can follow each other in any order
 * without breaking the alternation.
 */
#include "Plugins/CoreAudioFileIO/DoPPacker.h"

#include <cassert>

namespace orvalis {

DoPPacker::DoPPacker(int64_t channels, bool dCSDoP)
    : channels_(channels > 0 ? channels : 1), dCSDoP_(dCSDoP) {
  assert(channels > 0);
}

uint8_t DoPPacker::nextMarker() const {
  if (dCSDoP_) return kDCSMarker;
  return second_ ? kSecondMarker : kFirstMarker;
}

uint8_t DoPPacker::takeMarker() {
  const uint8_t marker = nextMarker();
  second_ = !second_;
  return marker;
}

int64_t DoPPacker::pack(const uint8_t* dsd, int64_t bytes, double* out) {
  const int64_t frames = framesIn(bytes);
  const int64_t h = channels_;
  // The second side's channel: 1, or the only one of a mono stream.
  const int64_t right = h > 1 ? 1 : 0;
  for (int64_t j = 0; j < frames; ++j) {
    // With 2 channels a frame is 4 bytes: the left word takes bytes 0 and 2, the right word bytes
    // 1 and 3, both under the same marker.
    const uint8_t* frame = dsd + 2 * h * j;
    const uint8_t marker = takeMarker();
    out[2 * j] = sampleOfWord(word(marker, frame[0], frame[h]));
    out[2 * j + 1] = sampleOfWord(word(marker, frame[right], frame[h + right]));
  }
  return frames;
}

void DoPPacker::packSilence(int64_t frames, double* out) {
  for (int64_t j = 0; j < frames; ++j) {
    const double s = sampleOfWord(word(takeMarker(), kSilenceByte, kSilenceByte));
    out[2 * j] = s;
    out[2 * j + 1] = s;
  }
}

}  // namespace orvalis
