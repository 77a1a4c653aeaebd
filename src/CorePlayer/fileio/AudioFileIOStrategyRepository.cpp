/*
 * Maps file extensions to reader classes and builds readers from them. Registration and lookup
 * both lower-case the extension, so they meet on the same key; pathExtensionOf takes it from
 * either a URL or a plain path. Both strategyFor methods go through strategyClassFor, which copies
 * the entry out under a shared lock, and then call the builder with the lock released.
 */
#include "CorePlayer/fileio/AudioFileIOStrategyRepository.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "CorePlayer/records/FileURL.h"
#include "CorePlayer/records/TrackContext.h"
#include "app/services/OVLogger.h"

namespace orvalis {

namespace {

// std::tolower is undefined for negative values other than EOF, so the bytes of non-ASCII names go
// in as unsigned char.
std::string lowerCase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

// "scheme:" at the front, as RFC 3986 spells a scheme.
bool hasScheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (size_t i = 1; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ':') return true;
    // A character that no scheme may hold marks a plain path: "my song: live.flac" stops at the
    // space, before its colon.
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// The path part of a URL: after "scheme://authority", before '?' or '#'.
std::string_view urlPath(std::string_view url) {
  std::string_view rest = url.substr(url.find(':') + 1);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  return rest.substr(0, rest.find_first_of("?#"));
}

}  // namespace

AudioFileIOStrategyRepository& AudioFileIOStrategyRepository::instance() {
  static AudioFileIOStrategyRepository repository;
  return repository;
}

std::string AudioFileIOStrategyRepository::pathExtensionOf(std::string_view urlOrPath) {
  // Declared out here because `path` may be a view into it until the end of the function.
  std::string decoded;
  std::string_view path = urlOrPath;
  // Only text with a scheme is parsed as a URL; in a plain path '?' and '#' remain part of the
  // file name.
  if (!urlOrPath.empty() && urlOrPath[0] != '/' && hasScheme(urlOrPath)) {
    decoded = filePathFromURL(urlOrPath);
    path = decoded.empty() ? urlPath(urlOrPath) : std::string_view(decoded);
  }
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // With no slash, rfind gives npos, and adding 1 wraps to 0, which keeps the whole text as the
  // name.
  const std::string_view name = path.substr(path.rfind('/') + 1);
  const size_t dot = name.rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string_view::npos || dot == 0) return {};
  return lowerCase(name.substr(dot + 1));
}

void AudioFileIOStrategyRepository::registerStrategy(
    const AudioFileIOStrategyClass& strategyClass,
    const std::optional<std::vector<std::string>>& extensions) {
  if (!extensions) return;
  std::unique_lock lock(lock_);
  for (const std::string& extension : *extensions) {
    mimeToStrategy_.insert_or_assign(lowerCase(extension), strategyClass);
  }
}

std::optional<AudioFileIOStrategyClass> AudioFileIOStrategyRepository::strategyClassFor(
    std::string_view urlOrPath) const {
  const std::string extension = pathExtensionOf(urlOrPath);
  if (extension.empty()) return std::nullopt;
  std::shared_lock lock(lock_);
  const auto found = mimeToStrategy_.find(extension);
  if (found == mimeToStrategy_.end()) return std::nullopt;
  // Returned as a copy, so a later registration of the same extension cannot change the class
  // while its builder runs.
  return found->second;
}

bool AudioFileIOStrategyRepository::isSupported(std::string_view url) const {
  return strategyClassFor(url).has_value();
}

bool AudioFileIOStrategyRepository::isSupportedPath(std::string_view path) const {
  return strategyClassFor(path).has_value();
}

std::shared_ptr<AudioFileIOStrategy> AudioFileIOStrategyRepository::strategyForTrackContext(
    const std::shared_ptr<TrackContext>& trackContext,
    const std::shared_ptr<DSDCapability>& dsdCapability) const {
  if (!trackContext || trackContext->filePath().empty()) {
    OV_LOG("Attempting to get strategy for non-file URL.");
    return nullptr;
  }
  const std::optional<AudioFileIOStrategyClass> strategyClass = strategyClassFor(trackContext->filePath());
  // An empty std::function throws when called, hence the check before the builder is used.
  if (!strategyClass || !strategyClass->buildWithTrackContext) return nullptr;
  return strategyClass->buildWithTrackContext(trackContext, dsdCapability);
}

std::shared_ptr<AudioFileIOStrategy> AudioFileIOStrategyRepository::strategyForURL(
    std::string_view url) const {
  // Stricter than isSupported(), which can accept a remote URL by its extension.
  if (filePathFromURL(url).empty()) return nullptr;
  const std::optional<AudioFileIOStrategyClass> strategyClass = strategyClassFor(url);
  if (!strategyClass || !strategyClass->initWithURL) return nullptr;
  return strategyClass->initWithURL(std::string(url));
}

}  // namespace orvalis
