#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/scripting/mpris/MprisBus.h"

namespace orvalis::mpris {

// The track to queue after a player's current one: the next entry of its
// TrackList where it has one, else the file after it on its album on disk
// (MprisAlbumOnDisk.h), described as a player would (a file URL, album,
// track number, comment, length). Looked for once per current track: the
// album's tags are read from disk.
//
// One caller at a time (its owner serialises the calls).
class NextTrackFinder final {
 public:
  // Nothing when the current track is no readable file or nothing follows
  // it. `hasTrackList` is asked only when the current track is new.
  std::optional<Metadata> after(Bus& bus, const std::string& busName, const Metadata& current,
                                const std::function<bool()>& hasTrackList);

 private:
  std::string for_;  // the current track the answer is for
  std::optional<Metadata> next_;
  std::vector<std::string> extensions_;
};

}  // namespace orvalis::mpris
