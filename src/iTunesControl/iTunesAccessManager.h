#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace orvalis {

// The right to read the user's music folder (registered under
// "iTunesAccessManager"). Main thread, but hasMusicDir from any thread.
class iTunesAccessManager {
 public:
  static constexpr std::string_view kProtocolName = "iTunesAccessManager";
  virtual ~iTunesAccessManager() = default;

  virtual bool hasMusicDir() const = 0;
  virtual void setHasMusicDir(bool value) = 0;
  virtual std::optional<std::vector<uint8_t>> fileAccessBookmark() const = 0;
  virtual void setFileAccessBookmark(std::optional<std::vector<uint8_t>> bookmark) = 0;
  // Asks for the folder again, telling the user how it went.
  virtual void updateMusicDir() = 0;
};

}  // namespace orvalis
