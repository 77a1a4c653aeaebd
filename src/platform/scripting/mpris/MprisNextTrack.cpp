/*
 * Finds what follows the current track and keeps that answer, even an empty one, until another
 * playable track comes in. The player's own list decides when it holds the current track;
 * otherwise metadata is built from the next album file on disk.
 */
#include "platform/scripting/mpris/MprisNextTrack.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "platform/scripting/mpris/MprisAlbumOnDisk.h"
#include "platform/scripting/mpris/MprisText.h"
#include "platform/scripting/mpris/MprisTrack.h"
#include "platform/toolbox/file/ExtAudioFile.h"

namespace orvalis::mpris {

std::optional<Metadata> NextTrackFinder::after(Bus& bus, const std::string& busName, const Metadata& current,
                                               const std::function<bool()>& hasTrackList) {
  const auto file = playableFileOf(current);
  if (!file) return std::nullopt;
  // The track id is part of the key, so one file queued twice under two ids is looked up for each.
  const std::string key = *file + "\n" + current.trackId.value_or("");
  if (key == for_) return next_;
  for_ = key;
  next_.reset();

  if (hasTrackList()) {
    const auto tracks = bus.trackListTracks(busName);
    if (!tracks || !current.trackId) return next_;
    const auto it = std::find(tracks->begin(), tracks->end(), *current.trackId);
    // A player may offer the interface with a list that never holds its
    // tracks (Strawberry's is empty): the album on disk then, as without it.
    if (it != tracks->end()) {
      // The last entry of a list that does hold the track has no successor; the disk is not asked.
      if (it + 1 == tracks->end()) return next_;
      const auto list = bus.tracksMetadata(busName, {*(it + 1)});
      if (!list || list->size() != 1) return next_;
      next_ = list->front();
      return next_;
    }
  }

  if (extensions_.empty()) extensions_ = ExtAudioFile::supportedExtensions();
  const auto next = nextFileOfAlbum(*file, extensions_);
  if (!next) return next_;
  Metadata m;
  m.url = fileURLOfPath(std::filesystem::path(next->path).lexically_normal().string());
  m.album = next->album;
  m.comment = next->comment;
  m.trackNumber = next->trackNumber;
  // The bound keeps the product within int64_t: 215.5 s becomes 215500000, and 1e9 s would be
  // 1e15.
  if (next->duration > 0 && std::isfinite(next->duration) && next->duration < 1e9)
    m.lengthMicroseconds = int64_t(std::llround(next->duration * 1e6));
  next_ = std::move(m);
  return next_;
}

}  // namespace orvalis::mpris
