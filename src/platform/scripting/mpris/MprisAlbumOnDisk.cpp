/*
 * Finds the file that follows a given one on its album by reading tags from disk.
 * nextFileOfAlbum() reads the given file through albumFileAt(), gathers the files beside it by
 * extension, then reads their tags in name order until one has the same album and the next track
 * number. Without such a file it answers nothing.
 */
#include "platform/scripting/mpris/MprisAlbumOnDisk.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/scripting/mpris/MprisText.h"
#include "platform/toolbox/tags/AudioFileTags.h"

namespace orvalis::mpris {

namespace fs = std::filesystem;

namespace {

// A folder of thousands of files is not an album; reading all their tags
// at a track's end would stall the follower.
constexpr size_t kMaxFilesInFolder = 2000;

// Song.FLAC gives flac, so the extensions compared with it must be lower case and without a dot.
std::string lowerExtension(const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace

std::optional<AlbumFile> albumFileAt(const std::string& path) {
  AudioFileTags tags;
  if (!readAudioFileTags(path, &tags) || tags.codec.empty()) return std::nullopt;
  AlbumFile file;
  file.path = path;
  file.album = boundedText(tags.album);
  file.trackNumber = tags.trackNumber;
  file.comment = boundedText(tags.comment);
  file.duration = tags.duration;
  return file;
}

std::optional<AlbumFile> nextFileOfAlbum(const std::string& path,
                                         const std::vector<std::string>& extensions) {
  const auto current = albumFileAt(path);
  // Without the album test, files with no album tag would all pass for one album.
  if (!current || current->album.empty() || current->trackNumber <= 0) return std::nullopt;
  const fs::path folder = fs::path(path).parent_path();
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> candidates;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec || candidates.size() >= kMaxFilesInFolder) break;
    const std::string candidate = it->path().string();
    // The given file could not match its own number plus one; skipping it saves reading its tags
    // again.
    if (candidate == path || !isReadableRegularFile(candidate)) continue;
    const std::string ext = lowerExtension(it->path());
    if (std::find(extensions.begin(), extensions.end(), ext) != extensions.end())
      candidates.push_back(candidate);
  }
  // Name order, so that two files claiming one number always give the same.
  std::sort(candidates.begin(), candidates.end());
  for (const std::string& candidate : candidates) {
    auto file = albumFileAt(candidate);
    // After track 3 only a 4 will do: a gap is not skipped, even if 5 is there.
    if (file && file->album == current->album && file->trackNumber == current->trackNumber + 1) return file;
  }
  return std::nullopt;
}

}  // namespace orvalis::mpris
