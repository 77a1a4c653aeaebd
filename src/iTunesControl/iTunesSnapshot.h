#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "CorePlayer/records/TrackContext.h"
#include "platform/foundation/Clock.h"

namespace orvalis {

// One poll of the library player. The itns fields hold what the library
// player reported about its transport and current track, the ao fields what
// our own player reported at the same moment. Plain data: built by a facade
// on the monitor thread, then owned by the monitor; copy it freely.
// URLs are file URL strings ("file:///...").
class iTunesSnapshot final {
 public:
  std::string itnsPlaylistId;
  double itnsTrackPosition = 0;
  double itnsExpectedTrackPosition = 0;
  // kPSS, kPSP, kPSp, or another code (ScriptingValue.h).
  uint32_t itnsPlaybackState = 0;
  double itnsTrackDuration = 0;
  double itnsTrackStart = 0;
  // 0 when it equals the duration.
  double itnsTrackFinish = 0;
  std::string itnsTrackComment;
  // Absent when the track is no local file.
  std::optional<std::string> itnsCurrentTrackURL;
  // Absent when the library player has no current track.
  std::optional<std::string> itnsTrackId;
  // Decibels; 0 when the library has no value.
  double itnsSoundCheck = 0;
  // 0 to 100.
  double itnsVolume = 0;
  bool itnsIsDRM = false;
  bool itnsShouldSeek = false;
  bool itnsFixedIndexing = false;
  double aoTrackPosition = 0;
  double aoRemainingTime = 0;
  std::optional<std::string> aoCurrentTrack;
  std::optional<std::string> aoNextTrack;
  bool aoCanQueueNextTrack = false;
  bool aoiTunesTrackIsSupported = false;
  bool aoPlaying = false;
  bool aoPaused = false;
  // When the monitor's update step last ran for this snapshot; process time.
  std::optional<ProcessClock::time_point> snapshotTime;

  // The kind that marks a copy-protected purchase.
  static constexpr std::string_view kProtectedKind = "Protected AAC audio file";

  // Fills the ao fields from PlayerControl and PlayerStatus in the service
  // registry (fields stay as they are while neither is registered). Any
  // thread: the facades answer on the main thread, directly when called
  // there (the monitor calls it inside PlayerStatus::answerTogether).
  void loadAudioOutputData();

  // Whether position (exactly), state or track identity differ from
  // `other`; a null `other` counts as a snapshot of zeros and absences.
  bool hasITunesStateChangedSince(const iTunesSnapshot* other) const;
  // Takes the track's own fields (playlist, location, comment, times,
  // protection, indexing, sound check) from an earlier snapshot of the same
  // track, so that they need not be asked for again.
  void takeTrackFieldsFrom(const iTunesSnapshot& earlier);

  // The player's context for this snapshot's track.
  std::shared_ptr<SimpleTrackContext> trackContext() const;

  // A new context for a track: the URL, the comment's keywords, the times,
  // and the volume adjustment (the sound check while it is enabled, else the
  // comment's "volume:" value). Any thread.
  static std::shared_ptr<SimpleTrackContext> trackContextFromURL(const std::optional<std::string>& url,
                                                                 const std::optional<std::string>& comment,
                                                                 double startTime, double stopTime,
                                                                 double soundCheck);

  // The adjustment a lower-case comment's "volume: N db" asks for; 0 when
  // there is none, the text after it is no number, or the number is not
  // finite (that case is logged).
  static double volumeAdjustmentFromComment(std::string_view loweredComment);
};

}  // namespace orvalis
