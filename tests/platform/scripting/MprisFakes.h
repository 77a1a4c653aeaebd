/*
 * Plays the player's side of MPRIS over a real D-Bus connection and gives each test a bus, folder
 * and settings store to run it in. The fake answers on its connection's event loop thread while
 * the test sets and reads the same state from its own, so one mutex guards what both touch.
 * Metadata built by the track helper goes in either as the playing track or as an entry of the
 * track list. A test creates the player on the fixture's bus address and sets its state before it
 * asks anything through the client.
 */
#pragma once

// A private session bus and a player on it whose every answer the test
// sets, for the MPRIS backends' tests.

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/foundation/UserDefaults.h"
#include "platform/scripting/mpris/MprisBus.h"
#include "platform/scripting/mpris/MprisText.h"
#include "support/PrivateBus.h"

extern char** environ;

namespace orvalis::test {

using VariantMap = std::map<std::string, sdbus::Variant>;
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";
constexpr const char* kRoot = "org.mpris.MediaPlayer2";
constexpr const char* kTrackList = "org.mpris.MediaPlayer2.TrackList";

// A player on the bus whose every property the test sets, as a player of
// any quality might send it.
class FakePlayer {
 public:
  // beforeNamed sets what a player in another process shows from the moment
  // its name appears on the bus.
  FakePlayer(const std::string& address, const std::string& name, bool trackList, bool canQuit = false,
             const std::function<void(FakePlayer&)>& beforeNamed = {})
      : bus_(sdbus::createSessionBusConnectionWithAddress(address)) {
    object_ = sdbus::createObject(*bus_, "/org/mpris/MediaPlayer2");
    // Of the getters here, this one alone counts and delays. A GetAll runs each getter of the
    // interface once, so it adds one poll and one delay, not one per property.
    object_->registerProperty("PlaybackStatus").onInterface(kPlayer).withGetter([this] {
      std::chrono::milliseconds delay;
      {
        // The delay is copied and the lock released before the sleep, so the test thread can go on
        // calling set() or polls() while an answer is held back. The status is read after the
        // sleep and shows changes made meanwhile.
        std::lock_guard<std::mutex> hold(lock_);
        ++polls_;
        delay = delay_;
      }
      // A player that is slow to answer (its one event loop waits).
      std::this_thread::sleep_for(delay);
      std::lock_guard<std::mutex> hold(lock_);
      return status_;
    });
    object_->registerProperty("Position").onInterface(kPlayer).withGetter([this] {
      std::lock_guard<std::mutex> hold(lock_);
      return position_;
    });
    // The one writable property: a volume mute writes 0 here, and the test reads it back with
    // volume().
    object_->registerProperty("Volume")
        .onInterface(kPlayer)
        .withGetter([this] {
          std::lock_guard<std::mutex> hold(lock_);
          return volume_;
        })
        .withSetter([this](const double& v) {
          std::lock_guard<std::mutex> hold(lock_);
          volume_ = v;
        });
    object_->registerProperty("Metadata").onInterface(kPlayer).withGetter([this] {
      std::lock_guard<std::mutex> hold(lock_);
      return metadata_;
    });
    // Stores the track ID it was given without comparing it with the playing track, so a test can
    // check which one the caller named.
    object_->registerMethod("SetPosition")
        .onInterface(kPlayer)
        .implementedAs([this](const sdbus::ObjectPath& id, int64_t us) {
          std::lock_guard<std::mutex> hold(lock_);
          seekedTrack_ = id;
          position_ = us;
        });
    for (const char* method : {"Play", "Pause", "Stop", "Next"}) {
      object_->registerMethod(method).onInterface(kPlayer).implementedAs([this, method] { note(method); });
    }
    object_->registerProperty("Identity").onInterface(kRoot).withGetter([] { return std::string("Fake"); });
    object_->registerProperty("CanQuit").onInterface(kRoot).withGetter([canQuit] { return canQuit; });
    object_->registerMethod("Quit").onInterface(kRoot).implementedAs([this] { note("Quit"); });
    object_->registerProperty("HasTrackList").onInterface(kRoot).withGetter([trackList] {
      return trackList;
    });
    // Without a track list the object lacks the whole interface, in step with what HasTrackList
    // answers.
    if (trackList) {
      object_->registerProperty("Tracks").onInterface(kTrackList).withGetter([this] {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<sdbus::ObjectPath> ids;
        for (const auto& [id, m] : tracks_) ids.emplace_back(id);
        return ids;
      });
      object_->registerMethod("GetTracksMetadata")
          .onInterface(kTrackList)
          .implementedAs([this](const std::vector<sdbus::ObjectPath>& ids) {
            std::lock_guard<std::mutex> hold(lock_);
            std::vector<VariantMap> list;
            // Entries come back in the order of the IDs asked for. An unknown ID is skipped, so
            // the answer can be shorter than the request.
            for (const auto& id : ids)
              for (const auto& [known, m] : tracks_)
                if (known == id) list.push_back(m);
            return list;
          });
    }
    object_->finishRegistration();
    // State first, then the name, then the event loop: a client that reacts to the name's
    // appearance finds what beforeNamed set, not the defaults "Stopped" and empty metadata.
    if (beforeNamed) beforeNamed(*this);
    bus_->requestName(name);
    bus_->enterEventLoopAsync();
  }
  // Leaving the loop also joins its thread. Without this a handler could still run while the mutex
  // and the state below are being destroyed.
  ~FakePlayer() { bus_->leaveEventLoop(); }

  // Sends no change signal, so a client learns of the new values when it next asks. Each getter
  // locks for itself: a GetAll running at the same moment may mix old and new values.
  void set(std::string status, int64_t position, double volume, VariantMap metadata) {
    std::lock_guard<std::mutex> hold(lock_);
    status_ = std::move(status);
    position_ = position;
    volume_ = volume;
    metadata_ = std::move(metadata);
  }
  void setTracks(std::vector<std::pair<std::string, VariantMap>> tracks) {
    std::lock_guard<std::mutex> hold(lock_);
    tracks_ = std::move(tracks);
  }
  double volume() {
    std::lock_guard<std::mutex> hold(lock_);
    return volume_;
  }
  void setVolume(double v) {
    std::lock_guard<std::mutex> hold(lock_);
    volume_ = v;
  }
  std::string seekedTrack() {
    std::lock_guard<std::mutex> hold(lock_);
    return seekedTrack_;
  }
  int64_t position() {
    std::lock_guard<std::mutex> hold(lock_);
    return position_;
  }
  void setDelay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> hold(lock_);
    delay_ = delay;
  }
  // The methods called so far, in order.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }
  // Reads of the Player interface's properties (a GetAll is one) so far.
  int polls() {
    std::lock_guard<std::mutex> hold(lock_);
    return polls_;
  }

 private:
  // Declared before the object, so that the object is destroyed first and can still unregister
  // from its connection.
  std::unique_ptr<sdbus::IConnection> bus_;
  std::unique_ptr<sdbus::IObject> object_;
  std::mutex lock_;
  std::string status_ = "Stopped";
  // In microseconds, as MPRIS sends it: 12'250'000 is 12.25 seconds.
  int64_t position_ = 0;
  // A linear level where 1.0 is full; the code under test reports it in per cent, 0.42 as 42.
  double volume_ = 1.0;
  VariantMap metadata_;
  // A vector rather than a map, because the order of the entries is the play order.
  std::vector<std::pair<std::string, VariantMap>> tracks_;
  std::string seekedTrack_;
  std::vector<std::string> calls_;
  int polls_ = 0;
  std::chrono::milliseconds delay_{0};

  void note(const char* method) {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.emplace_back(method);
  }
};

// An absent URL or length leaves its key out instead of sending an empty value. The ID must be a
// valid object path; the length is in microseconds.
inline VariantMap track(const std::string& id, std::optional<std::string> url,
                        std::optional<int64_t> length = {}) {
  VariantMap m;
  m["mpris:trackid"] = sdbus::Variant(sdbus::ObjectPath(id));
  if (url) m["xesam:url"] = sdbus::Variant(*url);
  if (length) m["mpris:length"] = sdbus::Variant(*length);
  return m;
}

// A private bus, a client of it, a settings store and an empty file whose
// name needs percent-encoding in a URL, in a folder of the test's own.
class MprisFixture : public ::testing::Test {
 protected:
  static constexpr const char* kName = "org.mpris.MediaPlayer2.fake";

  void SetUp() override {
    // A fatal failure here skips the test body, but TearDown still runs, then with an empty dir_.
    ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
    char pattern[] = "/tmp/orvalis-mpris-XXXXXX";
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
    // pointer to a literal.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    file_ = dir_ / "1 a%.flac";
    FILE* f = std::fopen(file_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    store_ = std::make_unique<UserDefaults>(dir_ / "defaults.json");
    client_ = std::make_shared<mpris::Bus>(bus_.address());
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string fileURL() const { return mpris::fileURLOfPath(file_.string()); }

  // Tracks that are no readable file of ours, each with what it is.
  struct UnreadableTrack {
    const char* label;
    VariantMap metadata;
  };
  // Needs dir_ from SetUp. The folder is named like a track so that its extension alone does not
  // give it away; creating it a second time does no harm.
  std::vector<UnreadableTrack> unreadableTracks() const {
    std::filesystem::create_directory(dir_ / "folder.flac");
    // The host row names the file that does exist, so the foreign host is its only reason to be
    // refused.
    return {
        {"a stream", track("/t/1", "http://radio.example/live.mp3")},
        {"a folder", track("/t/1", mpris::fileURLOfPath((dir_ / "folder.flac").string()), 1'000'000)},
        {"a file that is gone", track("/t/1", mpris::fileURLOfPath((dir_ / "gone.flac").string()))},
        {"an encoded NUL", track("/t/1", "file:///tmp/a%00b.flac")},
        {"a host", track("/t/1", "file://elsewhere" + file_.string())},
        {"no URL, a length only", track("/t/1", std::nullopt, 5'000'000)},
    };
  }

  // Declared first and so destroyed last: the client closes its connection while the bus is still
  // there.
  PrivateBus bus_;
  std::filesystem::path dir_, file_;
  std::unique_ptr<UserDefaults> store_;
  std::shared_ptr<mpris::Bus> client_;
};

}  // namespace orvalis::test
