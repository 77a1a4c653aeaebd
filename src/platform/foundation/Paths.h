#pragma once

#include <filesystem>
#include <optional>

namespace orvalis {

// The user's home folder: $HOME, else the password database's entry.
std::filesystem::path homeDirectory();

// $XDG_CONFIG_HOME, else ~/.config.
std::filesystem::path configDirectory();

// The user's Documents folder: $XDG_DOCUMENTS_DIR, else the one named in the
// user-dirs file of the config folder, else ~/Documents. With create, the
// folder is made when missing; nullopt when it cannot be had.
std::optional<std::filesystem::path> documentsDirectory(bool create);

// The user's music folder: $XDG_MUSIC_DIR, else the one named in the
// user-dirs file, else ~/Music (which may not exist).
std::filesystem::path musicDirectory();

}  // namespace orvalis
