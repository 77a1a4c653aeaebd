#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvalis {

// The thread that makes the system follow the library player, as the rest of
// the system reaches it (registered under "iTunesMonitor"). Any thread.
class iTunesMonitor {
 public:
  static constexpr std::string_view kProtocolName = "iTunesMonitor";
  virtual ~iTunesMonitor() = default;

  virtual std::optional<std::string> iTunesVersion() = 0;
  virtual bool isITunesRunning() = 0;
  // Posted to the monitor thread; return at once.
  virtual void launchITunes() = 0;
  virtual void launchITunesAndHide() = 0;
  virtual void quitITunes() = 0;
  virtual void stopITunes() = 0;
  virtual bool isExecuting() const = 0;
  virtual bool isCancelled() const = 0;
  virtual void cancel() = 0;
  // On a background queue: the facade's importFile, then `completion`.
  virtual void importFileIntoiTunes(const std::optional<std::string>& fileURL,
                                    std::function<void()> completion) = 0;
};

}  // namespace orvalis
