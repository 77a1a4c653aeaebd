#pragma once

#include <string>

namespace orvalis {
class TrackContext;
}

namespace orvalis::play {

// Sets the per-track options of `track` from a track comment as the library
// player's side reads it: lower-cased, each keyword found anywhere as a
// substring ("invertpolarity", "invertchannels", "monophonic",
// "donotupsample"), "volume:" followed by a number and "db" for the volume
// adjustment (0 without a number or without "db"). With
// `defaultToInvertedPolarity` the polarity keyword means not to invert.
void applyCommentKeywords(const std::string& comment, bool defaultToInvertedPolarity, TrackContext& track);

}  // namespace orvalis::play
