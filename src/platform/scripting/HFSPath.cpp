/*
 * Converts paths in both directions by swapping '/' and ':' one character at a time around the
 * fixed volume name. The way to HFS merges repeated slashes; the way back merges nothing.
 */
#include "platform/scripting/HFSPath.h"

namespace orvalis {

std::string hfsPathFromPOSIXPath(std::string_view posixPath) {
  if (posixPath.empty() || posixPath[0] != '/') return {};
  std::string hfs(kHFSRootVolume);
  bool lastWasSeparator = false;
  for (size_t i = 0; i < posixPath.size(); ++i) {
    const char c = posixPath[i];
    if (c == '/') {
      // Repeated slashes name no empty component.
      if (!lastWasSeparator) hfs += ':';
      lastWasSeparator = true;
      continue;
    }
    lastWasSeparator = false;
    hfs += c == ':' ? '/' : c;
  }
  // The size test spares the root's own colon: "/" stays "Local:", while "/home/" becomes
  // "Local:home".
  if (hfs.size() > kHFSRootVolume.size() + 1 && hfs.back() == ':') hfs.pop_back();
  return hfs;
}

std::optional<std::string> posixPathFromHFSPath(std::string_view hfsPath) {
  if (hfsPath.size() <= kHFSRootVolume.size() || hfsPath.substr(0, kHFSRootVolume.size()) != kHFSRootVolume ||
      hfsPath[kHFSRootVolume.size()] != ':') {
    return std::nullopt;
  }
  std::string_view rest = hfsPath.substr(kHFSRootVolume.size() + 1);
  // Drops one colon at most. "Local:" leaves nothing here and yields "/".
  if (!rest.empty() && rest.back() == ':') rest.remove_suffix(1);
  std::string posix = "/";
  for (const char c : rest) posix += c == ':' ? '/' : c == '/' ? ':' : c;
  return posix;
}

}  // namespace orvalis
