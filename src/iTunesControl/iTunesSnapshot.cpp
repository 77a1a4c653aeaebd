/*
 * Completes and interprets one poll of the library player. loadAudioOutputData adds our own
 * player's state, hasITunesStateChangedSince compares two polls, and takeTrackFieldsFrom carries
 * track data over between polls of the same track. trackContext turns the snapshot into playback
 * settings through trackContextFromURL, which reads keywords from the track comment and takes the
 * volume from the sound check or from volumeAdjustmentFromComment.
 */
#include "iTunesControl/iTunesSnapshot.h"

#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "CorePlayer/PlayerControl.h"
#include "CorePlayer/PlayerStatus.h"
#include "CorePlayer/records/CorePlayerPreferences.h"
#include "app/services/OVLogger.h"
#include "app/services/SingletonRepository.h"
#include "iTunesControl/iTunesPreferences.h"

namespace orvalis {

namespace {

// The comment's number is read the same whatever locale the process runs in.
locale_t cLocale() {
  static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The length of a decimal number at the start of `text`: optional sign,
// digits, optional fraction, optional exponent. 0 when none starts there.
size_t numberLength(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Counts digits on both sides of the point, so ".5" and "5." are numbers while "-." is not.
  size_t digits = 0;
  while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    // The exponent is taken only when a digit follows: "3e+2" has length 4, but "3e" has length 1.
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && isDigit(text[j])) {
      while (j < text.size() && isDigit(text[j])) ++j;
      i = j;
    }
  }
  return i;
}

}  // namespace

void iTunesSnapshot::loadAudioOutputData() {
  const auto control = SingletonRepository::instance().instanceForProtocol<PlayerControl>();
  const auto status = SingletonRepository::instance().instanceForProtocol<PlayerStatus>();
  if (control) aoiTunesTrackIsSupported = itnsCurrentTrackURL && control->isSupported(*itnsCurrentTrackURL);
  if (!status) return;
  // In one go: the join and seek rules compare these with each other.
  auto playback = status->playback();
  aoCanQueueNextTrack = playback.canQueueNextTrack;
  aoCurrentTrack = std::move(playback.currentTrack);
  aoNextTrack = std::move(playback.nextTrack);
  aoTrackPosition = playback.trackPosition;
  aoRemainingTime = playback.remainingTime;
  aoPlaying = playback.isPlaying;
  aoPaused = playback.isPaused;
}

bool iTunesSnapshot::hasITunesStateChangedSince(const iTunesSnapshot* other) const {
  static const iTunesSnapshot kNothing;
  const iTunesSnapshot& o = other != nullptr ? *other : kNothing;
  // Positions are compared exactly, so a track that has moved on by any amount counts as changed.
  return itnsTrackPosition != o.itnsTrackPosition || itnsPlaybackState != o.itnsPlaybackState ||
         itnsTrackId != o.itnsTrackId;
}

std::shared_ptr<SimpleTrackContext> iTunesSnapshot::trackContext() const {
  return trackContextFromURL(itnsCurrentTrackURL, itnsTrackComment, itnsTrackStart, itnsTrackFinish,
                             itnsSoundCheck);
}

// For "volume: -3.5 db" the text between keyword and unit is trimmed in front to "-3.5 ",
// numberLength gives 4, and the result is -3.5. Text between the number and the unit is ignored,
// and only the first "volume:" is looked at.
double iTunesSnapshot::volumeAdjustmentFromComment(std::string_view lowered) {
  constexpr std::string_view kKeyword = "volume:";
  const size_t keyword = lowered.find(kKeyword);
  if (keyword == std::string_view::npos) return 0;
  std::string_view after = lowered.substr(keyword + kKeyword.size());
  const size_t db = after.find("db");
  if (db == std::string_view::npos) return 0;
  std::string_view text = after.substr(0, db);
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  // Other readers of this keyword take "nan" and "inf" as numbers: they are
  // refused as loudly as an overflow.
  std::string_view unsigned_ = text;
  if (!unsigned_.empty() && (unsigned_[0] == '+' || unsigned_[0] == '-')) unsigned_.remove_prefix(1);
  if (unsigned_.starts_with("nan") || unsigned_.starts_with("inf")) {
    const std::string word(text.substr(0, text.size() - unsigned_.size() + 3));
    OV_LOG("Volume adjustment %s dB is out of range; playing without adjustment", word.c_str());
    return 0;
  }
  const size_t length = numberLength(text);
  if (length == 0) return 0;
  // strtof_l needs a terminated string, and cutting it to the measured length keeps out forms it
  // would also accept: "0x10" is read as 0.
  const std::string number(text.substr(0, length));
  // A value too large for a float, such as 1e39, becomes infinity here and is refused below.
  const float value = ::strtof_l(number.c_str(), nullptr, cLocale());
  if (!std::isfinite(value)) {
    // It would reach the samples as infinity or NaN.
    OV_LOG("Volume adjustment %s dB is out of range; playing without adjustment", number.c_str());
    return 0;
  }
  return double(value);
}

std::shared_ptr<SimpleTrackContext> iTunesSnapshot::trackContextFromURL(
    const std::optional<std::string>& url, const std::optional<std::string>& comment, double startTime,
    double stopTime, double soundCheck) {
  auto context = std::make_shared<SimpleTrackContext>();
  std::string lowered = comment.value_or("");
  // The keywords below are lower case, so the comment is lowered first. The cast matters because
  // tolower is undefined for most negative values, which bytes outside ASCII can be in a plain
  // char.
  for (char& c : lowered) c = char(std::tolower(static_cast<unsigned char>(c)));
  context->setUrl(url.value_or(""));
  const auto has = [&](std::string_view keyword) { return lowered.find(keyword) != std::string::npos; };
  context->setInvertPolarity(has("invertpolarity"));
  context->setInvertChannels(has("invertchannels"));
  context->setMonophonic(has("monophonic"));
  context->setDoNotUpsample(has("donotupsample"));
  context->setStartTime(startTime);
  context->setStopTime(stopTime);
  context->setVolumeAdjustment(0);
  // The preference flips the result rather than setting it: with the default on, a comment with
  // "invertpolarity" gives an uninverted context.
  if (CorePlayerPreferences::instance().defaultToInvertedPolarity()) {
    context->setInvertPolarity(!context->invertPolarity());
  }
  // An enabled sound check replaces the comment's volume value even when it is 0.
  if (iTunesPreferences::instance().enableSoundCheck()) {
    context->setVolumeAdjustment(soundCheck);
    return context;
  }
  context->setVolumeAdjustment(volumeAdjustmentFromComment(lowered));
  return context;
}

// Position, playback state, track ID and volume keep this snapshot's own values. A new per-track
// field has to be added here too, or it would be missing after the copy.
void iTunesSnapshot::takeTrackFieldsFrom(const iTunesSnapshot& earlier) {
  itnsPlaylistId = earlier.itnsPlaylistId;
  itnsCurrentTrackURL = earlier.itnsCurrentTrackURL;
  itnsTrackComment = earlier.itnsTrackComment;
  itnsTrackDuration = earlier.itnsTrackDuration;
  itnsTrackStart = earlier.itnsTrackStart;
  itnsTrackFinish = earlier.itnsTrackFinish;
  itnsIsDRM = earlier.itnsIsDRM;
  itnsFixedIndexing = earlier.itnsFixedIndexing;
  itnsSoundCheck = earlier.itnsSoundCheck;
}

}  // namespace orvalis
