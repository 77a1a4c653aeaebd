#include "platform/sandbox/Sandbox.h"

#include <plist/plist.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/foundation/Paths.h"

namespace orvalis {

namespace {

// Frees a whole tree. Child nodes belong to their root, so just the root is wrapped; wrapping a
// child too would free it twice.
struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using UniquePlist = std::unique_ptr<void, PlistFree>;

std::optional<std::string> stringOf(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* text = nullptr;
  // libplist allocates this copy and leaves it to the caller, hence the free after copying into a
  // string.
  plist_get_string_val(node, &text);
  if (text == nullptr) return std::nullopt;
  std::string value(text);
  std::free(text);
  return value;
}

}  // namespace

bool isSandboxed() {
  return std::getenv("APP_SANDBOX_CONTAINER_ID") != nullptr;
}

std::vector<uint8_t> bookmarkForFolder(const std::filesystem::path& folder, std::string* error) {
  struct stat info {};
  // stat follows symbolic links, so a link to a folder passes and the identity recorded is that of
  // its target.
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    if (error) *error = "not a folder: " + folder.string();
    return {};
  }
  // The path is made absolute so that the grant does not depend on the working directory at the
  // time it is resolved. "." and ".." are removed from the text alone, without following links.
  const nlohmann::json bookmark = {{"path", std::filesystem::absolute(folder).lexically_normal().string()},
                                   {"device", uint64_t(info.st_dev)},
                                   {"inode", uint64_t(info.st_ino)}};
  const std::string text = bookmark.dump();
  return {text.begin(), text.end()};
}

std::optional<ResolvedBookmark> resolveBookmark(const std::vector<uint8_t>& data, std::string* error) {
  // With exceptions off, bad input parses to a discarded value, which is_object() then rejects.
  const auto bookmark = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
  // Each contains() must come before its operator[]: the JSON is const, and looking up a missing
  // key there is undefined. The parser stores non-negative integers as unsigned, so a negative or
  // fractional identity counts as damage.
  if (!bookmark.is_object() || !bookmark.contains("path") || !bookmark["path"].is_string() ||
      !bookmark.contains("device") || !bookmark["device"].is_number_unsigned() ||
      !bookmark.contains("inode") || !bookmark["inode"].is_number_unsigned()) {
    if (error) *error = "the bookmark data is damaged";
    return std::nullopt;
  }
  ResolvedBookmark resolved;
  resolved.path = bookmark["path"].get<std::string>();
  struct stat info {};
  if (::stat(resolved.path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    if (error) *error = "the folder " + resolved.path.string() + " is gone";
    return std::nullopt;
  }
  // A different folder at the same path, such as one deleted and created anew, still resolves; it
  // is marked stale and the caller decides.
  resolved.stale = uint64_t(info.st_dev) != bookmark["device"].get<uint64_t>() ||
                   uint64_t(info.st_ino) != bookmark["inode"].get<uint64_t>();
  return resolved;
}

std::filesystem::path iAppsDefaultsFile() {
  return configDirectory() / "orvalis" / "com.apple.iApps.json";
}

std::vector<std::string> iAppsDefaultsList(const std::string& key) {
  std::ifstream in(iAppsDefaultsFile());
  if (!in) return {};
  const auto suite = nlohmann::json::parse(in, nullptr, false);
  if (!suite.is_object() || !suite.contains(key) || !suite[key].is_array()) return {};
  std::vector<std::string> list;
  for (const auto& item : suite[key]) {
    // One item that is no string voids the whole list, so callers get no partial one.
    if (!item.is_string()) return {};
    list.push_back(item.get<std::string>());
  }
  return list;
}

std::optional<std::vector<PlistTrack>> readLibraryTracks(const std::filesystem::path& file,
                                                         std::string* error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot read " + file.string();
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  const std::string xml = text.str();
  plist_t root = nullptr;
  plist_from_xml(xml.data(), uint32_t(xml.size()), &root);
  // Takes ownership before the first check, so the early returns below free the tree as well. A
  // null root is left alone.
  const UniquePlist hold(root);
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) {
    if (error) *error = file.string() + " is no property list of a map";
    return std::nullopt;
  }
  std::vector<PlistTrack> tracks;
  plist_t trackMap = plist_dict_get_item(root, "Tracks");
  // A property list without a "Tracks" map counts as a library with no tracks, not as an error.
  if (trackMap == nullptr || plist_get_node_type(trackMap) != PLIST_DICT) return tracks;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(trackMap, &it);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    // The key is allocated for the caller, and a null key marks the end. The value stays part of
    // the tree and must not be freed here.
    plist_dict_next_item(trackMap, it, &key, &value);
    if (key == nullptr) break;
    std::free(key);
    if (value == nullptr || plist_get_node_type(value) != PLIST_DICT) continue;
    PlistTrack track;
    for (const char* field : {"Track Type", "Location", "Name", "Persistent ID"}) {
      // A field that is missing or not a string gets no entry, so absent and empty stay
      // distinguishable.
      if (const auto s = stringOf(plist_dict_get_item(value, field))) track[field] = *s;
    }
    tracks.push_back(std::move(track));
  }
  // The iterator is a separate allocation that freeing the tree does not cover.
  std::free(it);
  return tracks;
}

namespace {
std::mutex gStartupAnswersLock;
std::vector<std::filesystem::path>& startupAnswerList() {
  static std::vector<std::filesystem::path> answers;
  return answers;
}
std::shared_ptr<UserPrompter>& installedPrompter() {
  static std::shared_ptr<UserPrompter> prompter;
  return prompter;
}
}  // namespace

void HeadlessPrompter::setStartupAnswers(std::vector<std::filesystem::path> answers) {
  std::lock_guard hold(gStartupAnswersLock);
  startupAnswerList() = std::move(answers);
}

std::vector<std::filesystem::path> HeadlessPrompter::startupAnswers() {
  std::lock_guard hold(gStartupAnswersLock);
  return startupAnswerList();
}

void UserPrompter::install(std::shared_ptr<UserPrompter> prompter) {
  installedPrompter() = std::move(prompter);
}

std::shared_ptr<UserPrompter> UserPrompter::installed() {
  const auto& prompter = installedPrompter();
  return prompter ? prompter : std::make_shared<HeadlessPrompter>(HeadlessPrompter::startupAnswers());
}

void HeadlessPrompter::showAlert(const std::string& title, const std::string& text) {
  alerts_.push_back(text);
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
}

std::optional<std::filesystem::path> HeadlessPrompter::runOpenPanel(const OpenPanel& panel) {
  std::fprintf(stderr, "%s: (open panel%s%s)\n", panel.title.c_str(), panel.start ? " at " : "",
               panel.start ? panel.start->c_str() : "");
  if (answers_.empty()) {
    std::fprintf(stderr, "%s: (cancelled: no answer left)\n", panel.title.c_str());
    return std::nullopt;
  }
  auto answer = answers_.front();
  answers_.erase(answers_.begin());
  if (answer.empty()) {
    std::fprintf(stderr, "%s: (cancelled)\n", panel.title.c_str());
    return std::nullopt;
  }
  if (panel.shouldEnable && !panel.shouldEnable(answer)) {
    std::fprintf(stderr, "%s: (%s cannot be chosen here: cancelled)\n", panel.title.c_str(), answer.c_str());
    return std::nullopt;
  }
  std::fprintf(stderr, "%s: (chose %s)\n", panel.title.c_str(), answer.c_str());
  return answer;
}

}  // namespace orvalis
