/*
 * Turns the keywords of a track comment into options on a TrackContext. Every option is set on
 * each call, so a keyword that is absent resets its option.
 */
#include "TrackOptions.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "CorePlayer/records/TrackContext.h"

namespace orvalis::play {

void applyCommentKeywords(const std::string& comment, bool defaultToInvertedPolarity, TrackContext& track) {
  std::string lowered = comment;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  const auto has = [&](const char* keyword) { return lowered.find(keyword) != std::string::npos; };
  // Not-equal works as exclusive or: with the default inverted, no keyword gives true and the
  // keyword gives false.
  track.setInvertPolarity(has("invertpolarity") != defaultToInvertedPolarity);
  track.setInvertChannels(has("invertchannels"));
  track.setMonophonic(has("monophonic"));
  track.setDoNotUpsample(has("donotupsample"));
  double adjustment = 0;
  if (const auto volume = lowered.find("volume:"); volume != std::string::npos) {
    // "Volume: -3.5 dB" leaves " -3.5 " before "db"; strtof skips the leading space and gives
    // -3.5.
    const std::string after = lowered.substr(volume + 7);
    if (const auto db = after.find("db"); db != std::string::npos) {
      // Read as a single-precision number, as the comment's reader does.
      const std::string number = after.substr(0, db);
      adjustment = double(std::strtof(number.c_str(), nullptr));
    }
  }
  track.setVolumeAdjustment(adjustment);
}

}  // namespace orvalis::play
