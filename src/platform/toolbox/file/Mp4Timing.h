#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvalis {

// The timing boxes of one track of an MPEG-4 (QuickTime) file: enough to
// know exactly which of its decoded frames belong to the audio. The demuxer
// keeps these to itself and states the track's length only in the movie's
// timescale, which is milliseconds in many files: 44 frames at 44.1 kHz.
struct Mp4TrackTiming {
  struct Edit {
    uint64_t segmentDuration = 0;  // movie timescale
    int64_t mediaTime = 0;         // media timescale; -1 for an empty edit
  };
  uint32_t movieTimescale = 0;
  uint32_t mediaTimescale = 0;
  uint64_t mediaDuration = 0;  // media timescale, priming and padding included
  std::vector<Edit> edits;
};

// Gapless information that music-store encoders write in the `iTunSMPB`
// tag: frames of encoder delay, of padding after the audio, and the audio's
// own length.
struct ITunesGaplessInfo {
  int64_t priming = 0;
  int64_t padding = 0;
  int64_t length = 0;
};

// Any thread. The timing of the track whose header carries `trackId`;
// nullopt when the file holds no such track or its boxes do not parse. Only
// box headers and the few timing boxes are read, whatever the file's size.
std::optional<Mp4TrackTiming> readMp4TrackTiming(const std::string& path, uint32_t trackId);

// Any thread. The tag's text (" 00000000 00000840 000001CA 00000000001A4C36 ...",
// hexadecimal fields); nullopt when it does not hold a length.
std::optional<ITunesGaplessInfo> parseITunSMPB(const std::string& text);

// Any thread. The audio's exact length in frames at `sampleRate`, from a
// track with one edit (what encoders write to skip their priming): the
// edit's duration rounded to the nearest frame, or, where that lies within
// one movie tick of where the media itself ends, the media's end, which is
// sample-exact. nullopt for a track without such an edit.
std::optional<int64_t> mp4EditedLength(const Mp4TrackTiming& timing, int sampleRate);

}  // namespace orvalis
