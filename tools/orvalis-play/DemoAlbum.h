#pragma once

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

}  // namespace orvalis::play
