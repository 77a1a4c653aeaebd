#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/hal/simulated/AudioSink.h"

namespace orvalis::play {

// One source as the reader decoded it: canonical stereo doubles.
struct DecodedTrack {
  std::string name;
  int64_t sampleRate = 0;
  std::vector<double> samples;  // left, right, ...
  // Queued gaplessly after the previous track: its first frame must follow
  // the previous track's last frame at once.
  bool joined = false;
  // DoP frames: the device's DoP idle frames count as silence around it.
  bool dop = false;
  int64_t frames() const { return int64_t(samples.size() / 2); }
};

struct CaptureVerdict {
  bool bitPerfect = false;
  std::string message;  // what was compared, or the first difference
  // With bitPerfect: the silent frames the device played inside tracks (in
  // `silentRuns` runs) where it ran out of audio; every frame of the tracks
  // arrived around them, in order and unaltered.
  int64_t insertedSilentFrames = 0;
  int64_t silentRuns = 0;
};

// Compares what the device received (its stereo frames, one segment per
// physical format) with the decoded tracks, in order. Silence before a track
// that was started (not joined) and after the last track of a segment is
// allowed; anything else must match exactly, word for word. A started track
// of silence only cannot be told from the device's own silence: it passes
// when the capture holds no sound in its place. `countedSilentFrames` is the
// silence the player reported playing while audio was due (its underrun
// cycles times the cycle's frames): up to that many silent frames may stand
// inside or between joined tracks; none without it.
CaptureVerdict compareCapture(const std::vector<MemorySink::Segment>& segments,
                              const std::vector<DecodedTrack>& tracks, int64_t countedSilentFrames = 0);

// Prints the verdict's line ("BIT-PERFECT: ...", "NOT bit-perfect: ...", or
// "EVERY FRAME ARRIVED, WITH DROPOUTS: ...") and returns the tool's exit
// status for it: 0, 3 when not bit-perfect, 4 with dropouts.
int printVerdict(const CaptureVerdict& verdict);

// A fingerprint of the sound the device received: each segment's format and
// frames, every run of silent frames (zeros, or DoP idle frames) within the
// sound counted as one, the silence before the first and after the last
// sound of a segment left out, and segments of silence only too. The silence
// a start, a stop or a device set-up takes depends on timing and does not
// change it; a frame added, lost or altered does. FNV-1a, 64 bits.
uint64_t soundDigest(const std::vector<MemorySink::Segment>& segments);

// A segment's frames as the chain's canonical stereo doubles (left, right,
// ...), the inverse of the device's words; empty for a format the check
// cannot read.
std::vector<double> canonicalSamples(const MemorySink::Segment& segment);

// How many of the track's samples a device of this format cannot hold
// exactly (a float or a deeper source on fewer bits); 0 for a format the
// check cannot read.
int64_t samplesNotHeldBy(const AudioStreamBasicDescription& format, const DecodedTrack& track);

}  // namespace orvalis::play
