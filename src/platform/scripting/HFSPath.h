#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvalis {

// HFS-style paths, as controller scripts report file locations: the volume
// name, then the components, separated by colons; a colon inside a POSIX
// name is a slash in the HFS name and back. This machine has one volume, the
// root, named kHFSRootVolume: "/home/a/x.flac" <-> "Local:home:a:x.flac".
// Any thread.
inline constexpr std::string_view kHFSRootVolume = "Local";

// Empty for a path that is not absolute.
std::string hfsPathFromPOSIXPath(std::string_view posixPath);
// nullopt for a text that does not start with the root volume's name and a
// colon. A trailing colon (a folder) is dropped.
std::optional<std::string> posixPathFromHFSPath(std::string_view hfsPath);

}  // namespace orvalis
