#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/Plugin.h"
#include "iTunesControl/iTunesAccessManager.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/sandbox/Sandbox.h"

namespace orvalis {

class AbstractiTunesMonitor;
class ITMediaProvider;

// Brings the library-player side up and down, and obtains the right to read
// the music folder. Main thread, except where said.
class iTunesControlPlugin final : public Plugin,
                                  public iTunesAccessManager,
                                  public std::enable_shared_from_this<iTunesControlPlugin> {
 public:
  // Whether access was obtained, and whether the user was asked.
  using ResultBlock = std::function<void(bool obtained, bool asked)>;
  static constexpr std::string_view kApplicationName = "Orvalis";
  static constexpr const char* kSupportAddress = "support@orvalis.invalid";

  // `prompter` null: the installed one (the face's windows), else the headless one.
  // `provider` null: the process's.
  explicit iTunesControlPlugin(std::shared_ptr<UserPrompter> prompter = nullptr,
                               std::shared_ptr<ITMediaProvider> provider = nullptr);
  ~iTunesControlPlugin() override;

  void onLoad() override;
  void onStart() override;
  void onStop() override;
  // Ends the library load begun at onLoad: it logs and reads the settings,
  // which go with the run.
  void onUnload() override;
  std::string name() const override { return "iTunesControl"; }

  bool hasMusicDir() const override;
  void setHasMusicDir(bool value) override;
  std::optional<std::vector<uint8_t>> fileAccessBookmark() const override;
  void setFileAccessBookmark(std::optional<std::vector<uint8_t>> bookmark) override;
  void updateMusicDir() override;

  void updateMusicDirSilently(bool silent);
  void acquireAccessToMusic(ResultBlock result);
  // On a background queue; `done` is called on the main thread with the
  // folder's file URL.
  void parseLibraryXML(std::function<void(const std::string& folderURL)> done);
  void acquireBookmarkForLibrary(const std::optional<std::string>& folderURL, ResultBlock result);
  bool panelShouldEnableURL(const std::filesystem::path& path) const;
  // Fails with "Choose a valid iTunes Library." (POSIX domain, code 1).
  bool panelValidateURL(const std::filesystem::path& path, std::string* error) const;

  // The folder of a library's tracks ("/" when they share nothing).
  static std::string folderOfTracks(const std::vector<PlistTrack>& tracks);
  // Waits for the library parse started last (tests).
  void waitForParse();

 private:
  void restoreGrant();
  void finish(const std::string& folderURL, ResultBlock result);

  std::shared_ptr<UserPrompter> prompter_;
  std::shared_ptr<ITMediaProvider> provider_;
  std::optional<std::filesystem::path> libraryXML_;
  std::optional<std::filesystem::path> accessedFolder_;
  std::unique_ptr<DispatchQueue> parseQueue_;
};

}  // namespace orvalis
