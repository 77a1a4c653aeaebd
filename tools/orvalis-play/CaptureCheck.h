#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/hal/AudioSink.h"

namespace orvalis::play {

// One source as the reader decoded it: canonical stereo doubles.
struct DecodedTrack {
  std::string name;
  int64_t sampleRate = 0;
  std::vector<double> samples;  // left, right, ...
  // Queued gaplessly after the previous track: its first frame must follow
  // the previous track's last frame at once.
  bool joined = false;
  int64_t frames() const { return int64_t(samples.size() / 2); }
};

struct CaptureVerdict {
  bool bitPerfect = false;
  std::string message;  // what was compared, or the first difference
};

// Compares what the device received (its stereo frames, one segment per
// physical format) with the decoded tracks, in order. Silence before a track
// that was started (not joined) and after the last track of a segment is
// allowed; anything else must match exactly, word for word.
CaptureVerdict compareCapture(const std::vector<MemorySink::Segment>& segments,
                              const std::vector<DecodedTrack>& tracks);

}  // namespace orvalis::play
