#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/PluginManager.h"
#include "app/StatusBarFace.h"
#include "app/services/OrvalisDelegate.h"

namespace orvalis {

class OrvalisLogger;
class OrvalisSettings;
class UserDefaults;

// The application's launch and shut-down sequences, and what the rest of the
// system asks of the application. Main thread.
class AppDelegate final : public OrvalisDelegate {
 public:
  static constexpr const char* kNoLogPathMessage = "Could not setup Orvalis logging. No valid log file path.";
  // The launch event goes out this long after launch.
  static constexpr std::chrono::seconds kLaunchEventDelay{5};

  AppDelegate(UserDefaults& store, PluginManager& plugins, std::string processName);
  ~AppDelegate() override;
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  void applicationDidFinishLaunching();
  void applicationWillTerminate();

  bool isPlaying() const override { return isPlaying_; }
  void setIsPlaying(bool playing) override;
  int64_t sampleRate() const override { return sampleRate_; }
  void setSampleRate(int64_t rate) override;
  bool enabled() const override { return enabled_; }
  void setEnabled(bool enabled) override;
  bool isSandboxed() const override;
  void showDirectorySelector() override;

  // The status-bar face, when the session has one; set before launch.
  void setFace(std::shared_ptr<StatusBarFace> face) { face_ = std::move(face); }
  const std::shared_ptr<StatusBarFace>& face() const { return face_; }
  // Redraws the status item from the current state (through the face).
  void configureStatusItem();
  // The menu's enable/disable entry: disabling stops the plugins, enabling
  // starts them again.
  void enableDisableAction();

  const std::shared_ptr<OrvalisSettings>& settings() const { return settings_; }
  const std::shared_ptr<OrvalisLogger>& logger() const { return logger_; }

 private:
  void setUpLogFile();

  UserDefaults& store_;
  PluginManager& plugins_;
  const std::string processName_;
  std::shared_ptr<OrvalisSettings> settings_;
  std::shared_ptr<OrvalisLogger> logger_;
  bool isPlaying_ = false;
  int64_t sampleRate_ = 0;
  bool enabled_ = false;
  bool launched_ = false;
  std::shared_ptr<StatusBarFace> face_;
  std::optional<uint64_t> launchEventTimer_;
};

}  // namespace orvalis
