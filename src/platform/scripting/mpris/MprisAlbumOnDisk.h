#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvalis::mpris {

// A file of an album as its tags describe it.
struct AlbumFile {
  std::string path;
  std::string album;
  int trackNumber = 0;
  std::string comment;
  double duration = 0;  // seconds; 0 when unknown
};

// The track to queue after a file, for a player that offers no track list:
// the file in the same folder with the same album tag and the next track
// number. Files are those with one of the extensions (lower case, no dot)
// whose tags can be read. nullopt when the file has no album tag or track
// number, or no file follows it.
//
// Any thread; reads the folder's tags each call, so the caller asks once per
// track.
std::optional<AlbumFile> nextFileOfAlbum(const std::string& path, const std::vector<std::string>& extensions);

// The tags of one file; nullopt when it is no audio file.
std::optional<AlbumFile> albumFileAt(const std::string& path);

}  // namespace orvalis::mpris
