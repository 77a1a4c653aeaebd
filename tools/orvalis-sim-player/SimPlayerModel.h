#pragma once

#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Clock.h"
#include "platform/library/LibraryDescription.h"

namespace orvalis {

// The simulated library player itself: a library, a transport whose position
// runs on the process clock, volume, mute and fixed indexing. It is silent:
// it only keeps time. Time is looked at when a request arrives, so nothing
// runs between requests (a track's end is noticed, and the next track begun
// at the right offset, by the first request after it).
//
// One thread (the server's) uses it.
class SimPlayerModel final {
 public:
  explicit SimPlayerModel(LibraryDescription library, bool shuffle = false);

  // Answers one request (an object with "op"): {"result": ...} or
  // {"error": "..."}.
  nlohmann::json handle(const nlohmann::json& request);

  // Requests of the scripting interface (object model, controller script,
  // library), to which latency, silence and "not running" apply; the others
  // are the person's or the test's controls, always answered at once.
  static bool isScriptingRequest(std::string_view op);

  // Test hooks: process seconds before each scripting answer; scripting
  // requests neither carried out nor answered (a hung player).
  double latency() const { return latency_; }
  bool silent() const { return silent_; }
  // The application is launched (its scripting interface answers).
  bool running() const { return running_; }
  // A "quit" control asked the daemon to end.
  bool quitRequested() const { return quitRequested_; }
  // Notes a request in the log that the "requests" control reads.
  void logRequest(const nlohmann::json& request);

  const LibraryDescription& library() const { return library_; }

 private:
  struct Ref {
    enum class Kind { application, track, playlist } kind = Kind::application;
    size_t track = 0;
    size_t playlist = 0;
  };

  std::optional<Ref> resolve(const nlohmann::json& specifier);
  nlohmann::json specifierOf(const Ref& ref) const;
  nlohmann::json getProperty(const Ref& ref, const std::string& name);
  nlohmann::json setProperty(const std::string& name, const nlohmann::json& value);
  nlohmann::json command(const std::string& name, const nlohmann::json& arguments);
  nlohmann::json controller(const std::string& handler, const nlohmann::json& argument);
  nlohmann::json control(const std::string& op, const nlohmann::json& request);
  nlohmann::json libraryListing() const;
  nlohmann::json status();

  // Transport.
  ProcessClock::time_point now() const { return ProcessClock::now(); }
  void settle();
  double position() const;
  std::optional<size_t> currentTrack() const;
  double endOf(const LibraryTrack& track) const;
  std::optional<size_t> nextEnabled(size_t playlist, size_t after) const;
  void moveTo(size_t playlist, size_t cursor);
  void clearCurrent();
  void play(std::optional<size_t> track);
  void pause();
  void stop();
  void next();
  void seek(double seconds);
  void select(size_t track);
  size_t playlistFor(size_t track) const;
  std::optional<size_t> cursorOf(size_t playlist, size_t track) const;
  const std::vector<size_t>& indexOrder(size_t playlist) const;
  std::optional<size_t> findTrack(const nlohmann::json& designation) const;
  void setShuffle(bool shuffle);
  void launch(bool hidden);
  void quitApplication();
  void addFile(const std::string& fileURLOrPath);
  std::string hfsPathOf(const LibraryTrack& track) const;
  std::string locationOf(const LibraryTrack& track) const;

  LibraryDescription library_;
  // Per playlist: the order tracks play in (shuffled or the playlist's own).
  std::vector<std::vector<size_t>> playOrder_;
  bool shuffle_ = false;

  bool running_ = true;
  std::string launchedAs_;
  uint32_t state_;
  std::optional<size_t> playlist_;
  std::optional<size_t> cursor_;  // into playOrder_[*playlist_]
  // The position is base_ at since_, advancing while playing.
  double base_ = 0;
  ProcessClock::time_point since_;
  int64_t volume_ = 100;
  bool mute_ = false;
  bool fixedIndexing_ = false;

  double latency_ = 0;
  bool silent_ = false;
  bool quitRequested_ = false;
  std::deque<nlohmann::json> log_;
};

}  // namespace orvalis
