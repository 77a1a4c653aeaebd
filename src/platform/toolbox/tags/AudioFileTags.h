#pragma once

#include <optional>
#include <string>

namespace orvalis {

// What a library scan needs from an audio file's tags. Fields the file does
// not carry stay empty / 0.
struct AudioFileTags {
  std::string title;
  std::string album;
  std::string artist;
  std::string comment;
  // The number before any "/total"; 0 when absent or not a number.
  int trackNumber = 0;
  // The audio stream's codec as FFmpeg names it ("flac", "alac", "aac").
  std::string codec;
  // Seconds, from the container; 0 when unknown.
  double duration = 0;
  // The sound-check figures as written: the "iTunNORM" text, the
  // "REPLAYGAIN_TRACK_GAIN" text ("-6.50 dB").
  std::optional<std::string> iTunNORM;
  std::optional<std::string> replayGainTrackGain;
};

// Any thread. Reads the tags of the file at a file-system path (not a URL)
// through FFmpeg's demuxers, without decoding audio. False when the file
// cannot be opened as a container; nothing is logged.
bool readAudioFileTags(const std::string& path, AudioFileTags* tags);

}  // namespace orvalis
