/*
 * Finds the user's home, configuration, documents and music folders from environment variables,
 * the user-dirs file and fixed fallbacks. A setting read from the environment comes first, then
 * the file, then a path below the home folder. Nothing is cached, so each call reads its sources
 * afresh.
 */
#include "platform/foundation/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace orvalis {
namespace {

// A variable set to an empty string counts as unset, so callers fall through to their next source.
std::optional<std::filesystem::path> nonEmptyEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

// Reads KEY="$HOME/..." (XDG_DOCUMENTS_DIR, XDG_MUSIC_DIR) from user-dirs.dirs.
std::optional<std::filesystem::path> folderFromUserDirs(const char* name) {
  std::ifstream in(configDirectory() / "user-dirs.dirs");
  std::string line;
  const std::string key = std::string(name) + "=";
  while (std::getline(in, line)) {
    // The key includes the equals sign and must start the line, so commented or indented entries
    // are passed over. The first match decides the result.
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    // With home /home/u, "$HOME/Tunes" loses its quotes above, then its first five characters
    // here, and becomes /home/u/Tunes.
    if (value.rfind("$HOME", 0) == 0) value = homeDirectory().string() + value.substr(5);
    // A relative or empty value ends the search with nullopt, and the caller uses its default.
    if (value.empty() || value.front() != '/') return std::nullopt;
    return std::filesystem::path(value);
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path homeDirectory() {
  if (auto home = nonEmptyEnvironment("HOME")) return *home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr)
    return entry->pw_dir;
  return "/";
}

std::filesystem::path configDirectory() {
  if (auto config = nonEmptyEnvironment("XDG_CONFIG_HOME")) return *config;
  return homeDirectory() / ".config";
}

std::optional<std::filesystem::path> documentsDirectory(bool create) {
  std::filesystem::path dir;
  if (auto fromEnv = nonEmptyEnvironment("XDG_DOCUMENTS_DIR")) {
    dir = *fromEnv;
  } else if (auto fromFile = folderFromUserDirs("XDG_DOCUMENTS_DIR")) {
    dir = *fromFile;
  } else {
    dir = homeDirectory() / "Documents";
  }
  std::error_code ec;
  // The error_code overloads report failure through ec instead of throwing.
  if (std::filesystem::is_directory(dir, ec)) return dir;
  if (!create) return std::nullopt;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

std::filesystem::path musicDirectory() {
  if (auto fromEnv = nonEmptyEnvironment("XDG_MUSIC_DIR")) return *fromEnv;
  if (auto fromFile = folderFromUserDirs("XDG_MUSIC_DIR")) return *fromFile;
  return homeDirectory() / "Music";
}

}  // namespace orvalis
