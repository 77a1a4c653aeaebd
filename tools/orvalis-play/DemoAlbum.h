#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orvalis::play {

// A short album made from generated signals, so that a newcomer can hear and
// verify the player without files of their own: two 16/44.1 WAV tracks cut
// at an arbitrary frame from one continuous signal (a gapless join), then a
// 24/96 AIFF track. Answers the files in play order, or an empty list with
// `error` set.
std::vector<std::filesystem::path> writeDemoAlbum(const std::filesystem::path& folder, std::string* error);

// Frames [firstFrame, firstFrame + frames) of the same signal at `rate` and
// `bits`, as integer PCM in a WAV file, or an AIFF file when `aiff`. Cuts
// of one rate at adjacent frames join without a seam.
bool writeDemoSignal(const std::filesystem::path& path, int rate, int bits, int64_t firstFrame, int64_t frames,
                     bool aiff);

}  // namespace orvalis::play
