#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvalis {

// The platform's sandbox services as this system uses them. Any thread.

// Whether the process runs in the sandbox: the environment holds
// "APP_SANDBOX_CONTAINER_ID".
bool isSandboxed();

// A grant to a folder that survives restarts: the folder's path and its
// identity (device and inode) when the grant was made, serialised.
struct ResolvedBookmark {
  std::filesystem::path path;
  // The folder at the path is no longer the one granted.
  bool stale = false;
};
// Empty with *error when the folder cannot be examined.
std::vector<uint8_t> bookmarkForFolder(const std::filesystem::path& folder, std::string* error);
// nullopt with *error when the data is no bookmark or the folder is gone.
std::optional<ResolvedBookmark> resolveBookmark(const std::vector<uint8_t>& data, std::string* error);

// The defaults suite "com.apple.iApps": a JSON file beside our settings
// ($XDG_CONFIG_HOME/orvalis/com.apple.iApps.json). The list under `key`;
// empty when the file or the key is missing or not a list of strings.
std::vector<std::string> iAppsDefaultsList(const std::string& key);
std::filesystem::path iAppsDefaultsFile();

// A library property-list file (XML) read with libplist: its "Tracks" map,
// in the file's own order, each track's string fields ("Track Type",
// "Location", ...). nullopt with *error when the file is no property list.
using PlistTrack = std::map<std::string, std::string>;
std::optional<std::vector<PlistTrack>> readLibraryTracks(const std::filesystem::path& file,
                                                         std::string* error);

// Alerts and open panels. The window form shows them; the headless one logs
// the text and takes scripted answers. Main thread.
class UserPrompter {
 public:
  struct OpenPanel {
    std::string title;
    bool chooseFiles = false;
    bool chooseDirectories = false;
    std::optional<std::filesystem::path> start;
    // Enables an entry; null: all.
    std::function<bool(const std::filesystem::path&)> shouldEnable;
  };
  virtual ~UserPrompter() = default;
  // The prompter of those who are given none: the one a face installed (its
  // windows), else a headless one. Main thread.
  static void install(std::shared_ptr<UserPrompter> prompter);
  static std::shared_ptr<UserPrompter> installed();
  // Shows an alert and returns when it is dismissed.
  virtual void showAlert(const std::string& title, const std::string& text) = 0;
  // The chosen entry, or nullopt when cancelled.
  virtual std::optional<std::filesystem::path> runOpenPanel(const OpenPanel& panel) = 0;
};

// Logs every alert and panel; answers panels from a list, in order (then
// cancels; an empty path cancels its panel), and refuses an answer the
// panel does not enable.
class HeadlessPrompter final : public UserPrompter {
 public:
  explicit HeadlessPrompter(std::vector<std::filesystem::path> answers = {}) : answers_(std::move(answers)) {}
  // The answers of the prompter a plugin makes when given none (orvalis
  // --answer-panel); set at start-up, before the plugins are made.
  static void setStartupAnswers(std::vector<std::filesystem::path> answers);
  static std::vector<std::filesystem::path> startupAnswers();
  void showAlert(const std::string& title, const std::string& text) override;
  std::optional<std::filesystem::path> runOpenPanel(const OpenPanel& panel) override;
  const std::vector<std::string>& alerts() const { return alerts_; }

 private:
  std::vector<std::filesystem::path> answers_;
  std::vector<std::string> alerts_;
};

}  // namespace orvalis
