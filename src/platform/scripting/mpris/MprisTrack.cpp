/*
 * Derives a track's identity, file and display values from what a player reports. filePathOf is
 * the common base: playableFileOf adds a check of the disk, while persistentIDOf uses the path as
 * text, so an ID does not depend on the file being present.
 */
#include "platform/scripting/mpris/MprisTrack.h"

#include <cctype>
#include <filesystem>

#include "platform/library/PersistentID.h"
#include "platform/scripting/ScriptingValue.h"
#include "platform/scripting/mpris/MprisText.h"

namespace orvalis::mpris {

uint32_t playerStateCode(const std::string& status) {
  if (status == "Playing") return kPSP;
  if (status == "Paused") return kPSp;
  if (status == "Stopped") return kPSS;
  return fourCharCode("kPS?");
}

std::optional<std::string> filePathOf(const Metadata& m) {
  if (!m.url) return std::nullopt;
  auto path = pathOfFileURL(*m.url);
  if (!path) return std::nullopt;
  // Purely textual: "/music/a/../b.flac" becomes "/music/b.flac", and links are not resolved.
  return std::filesystem::path(*path).lexically_normal().string();
}

std::optional<std::string> playableFileOf(const Metadata& m) {
  auto path = filePathOf(m);
  if (!path || !isReadableRegularFile(*path)) return std::nullopt;
  return path;
}

std::optional<std::string> persistentIDOf(const Metadata& m, const std::string& busName) {
  if (m.empty()) return std::nullopt;
  if (const auto path = filePathOf(m)) return persistentIDText(persistentIDForPath(*path));
  // Also reached by file URLs that filePathOf refuses, such as one with a query.
  if (m.url && !m.url->empty()) return persistentIDText(persistentIDFor("url", *m.url));
  // The bus name is prefixed because two players may use the same track id.
  if (m.trackId && *m.trackId != kNoTrackId)
    return persistentIDText(persistentIDFor("mpris", busName + *m.trackId));
  return std::nullopt;
}

std::string playlistIDOf(const std::string& busName) {
  return persistentIDText(persistentIDFor("playlist", busName));
}

std::string kindOf(const std::optional<std::string>& path) {
  if (!path) return "Internet audio stream";
  std::string ext = std::filesystem::path(*path).extension().string();
  // extension() includes the dot, so ".flac" becomes "flac" before upper-casing.
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext) c = char(std::toupper(static_cast<unsigned char>(c)));
  if (ext == "M4P") return "Protected AAC audio file";
  return ext.empty() ? "audio file" : ext + " audio file";
}

double secondsOf(std::optional<int64_t> microseconds) {
  // 2500000 gives 2.5.
  return microseconds && *microseconds > 0 ? double(*microseconds) / 1e6 : 0;
}

}  // namespace orvalis::mpris
