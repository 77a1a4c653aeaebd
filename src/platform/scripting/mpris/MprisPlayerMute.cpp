/*
 * Silences one player by one of two methods and undoes it by the same one. Muting tries the
 * player's streams on the sound server first and falls back to setting Volume to 0; method_ holds
 * which one is in force and steers pump, levelAfterRead and unmute. The stored record mirrors that
 * state, so an unmute that finds method_ at none can take up a mute from an earlier run.
 */
#include "platform/scripting/mpris/MprisPlayerMute.h"

#include <cmath>

#include "platform/foundation/SystemLog.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/scripting/mpris/MprisStreamMute.h"
#include "platform/scripting/mpris/MprisText.h"

namespace orvalis::mpris {

namespace {

// Settings are stored under the application's name, as the settings layer
// stores every key.
constexpr const char* kSettingsPrefix = "Orvalis";

std::string recordKey() {
  return std::string(kSettingsPrefix) + std::string(PlayerMute::kRecordKey);
}

}  // namespace

PlayerMute::PlayerMute(std::shared_ptr<Bus> bus, std::string busName, UserDefaults& store,
                       bool useSoundServer)
    : bus_(std::move(bus)), busName_(std::move(busName)), store_(store), useSoundServer_(useSoundServer) {}

// Defined here, where StreamMute is a complete type, as the unique_ptr member needs to delete it.
PlayerMute::~PlayerMute() = default;

// The server is tried once per object. A lost connection is dropped and not made again, so later
// mutes go through Volume.
StreamMute* PlayerMute::streamMute() {
  if (!useSoundServer_) return nullptr;
  if (streamMute_ && !streamMute_->connected()) streamMute_.reset();
  if (!streamMute_ && !soundServerTried_) {
    soundServerTried_ = true;
    streamMute_ = StreamMute::connect(bus_->budget());
  }
  return streamMute_.get();
}

void PlayerMute::pump() {
  if (method_ == Method::stream && streamMute_) streamMute_->pump();
}

// With 0.6 remembered and the slider moved to 0.3, this stores 0.3, sets the player back to 0 and
// returns 0.3.
double PlayerMute::levelAfterRead(const PlayerProperties& p) {
  if (method_ != Method::volume) return p.volume.value_or(1.0);
  if (p.volume && *p.volume > 0) {
    rememberedVolume_ = *p.volume;
    writeRecord();
    bus_->setVolume(busName_, 0.0);
  }
  return rememberedVolume_;
}

void PlayerMute::setMuted(bool muted) {
  if (muted)
    mute();
  else
    unmute();
}

void PlayerMute::mute() {
  if (method_ != Method::none) return;
  const auto pid = bus_->processID(busName_);
  if (auto* streams = pid ? streamMute() : nullptr) {
    const auto found = streams->setMuted(*pid, true);
    if (found && *found > 0) {
      method_ = Method::stream;
      mutedProcess_ = *pid;
      writeRecord();
      return;
    }
    // No stream of the player's on the server: it plays elsewhere.
    if (found) streams->setMuted(*pid, false);
  }
  // Without a readable volume there is no level to restore later, so nothing is changed and
  // method_ stays none.
  const auto p = bus_->playerProperties(busName_);
  if (!p || !p->volume) return;
  rememberedVolume_ = *p->volume;
  method_ = Method::volume;
  // The record first: a crash right after the change still finds it.
  writeRecord();
  if (*p->volume != 0) bus_->setVolume(busName_, 0.0);
}

void PlayerMute::unmute() {
  if (method_ == Method::none) {
    // A mute left by a run that ended without undoing it.
    const auto record = store_.dictionaryForKey(recordKey());
    // The key is shared by all players, so a record naming another one is left for that player's
    // own unmute.
    if (!record || record->value("player", "") != busName_) return;
    const std::string method = record->value("method", "");
    if (method == "stream") {
      method_ = Method::stream;
      // The process that owns the bus name now; 0 when there is none, which skips the server call
      // below.
      mutedProcess_ = bus_->processID(busName_).value_or(0);
    } else if (method == "volume" && (*record)["volume"].is_number()) {
      const double level = (*record)["volume"].get<double>();
      const auto p = bus_->playerProperties(busName_);
      // A level the user has set since is theirs.
      if (!p || !p->volume || *p->volume != 0 || !std::isfinite(level) || level < 0) {
        clearRecord();
        return;
      }
      method_ = Method::volume;
      rememberedVolume_ = level;
    } else {
      clearRecord();
      return;
    }
    systemLog("Restoring the sound of " + boundedText(busName_, 256) + ", muted by an earlier run");
  }
  if (method_ == Method::stream) {
    if (auto* streams = mutedProcess_ > 0 ? streamMute() : nullptr) streams->setMuted(mutedProcess_, false);
  } else {
    bus_->setVolume(busName_, rememberedVolume_);
  }
  // Both methods end here with the record gone, so a second unmute finds nothing to do.
  method_ = Method::none;
  mutedProcess_ = 0;
  clearRecord();
}

// Reads method_ and rememberedVolume_, so callers set both before the call.
void PlayerMute::writeRecord() {
  UserDefaults::Value record = {{"player", busName_},
                                {"method", method_ == Method::stream ? "stream" : "volume"}};
  if (method_ == Method::volume) record["volume"] = rememberedVolume_;
  store_.setObject(std::move(record), recordKey());
  store_.synchronize();
}

void PlayerMute::clearRecord() {
  if (!store_.hasStoredValue(recordKey())) return;
  store_.removeObject(recordKey());
  store_.synchronize();
}

}  // namespace orvalis::mpris
