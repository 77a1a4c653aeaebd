/*
 * Picks one playback element of a card's mixer and reads and sets its volume and mute through
 * alsa-lib's simple mixer interface. Opening settles which element is used and whether volume runs
 * in decibels or raw steps, and scalar() and setScalar() both follow that choice. The mixer handle
 * owns the element, so closing the handle ends both.
 */
#include "platform/hal/alsa/AlsaMixer.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cmath>

namespace orvalis {

std::unique_ptr<AlsaMixer> AlsaMixer::open(int card) {
  snd_mixer_t* mixer = nullptr;
  if (snd_mixer_open(&mixer, 0) < 0) return nullptr;
  const std::string name = "hw:" + std::to_string(card);
  if (snd_mixer_attach(mixer, name.c_str()) < 0 || snd_mixer_selem_register(mixer, nullptr, nullptr) < 0 ||
      snd_mixer_load(mixer) < 0) {
    snd_mixer_close(mixer);
    return nullptr;
  }
  snd_mixer_elem_t* chosen = nullptr;
  int rank = 100;
  static const char* const kPreferred[] = {"Master", "PCM", "Speaker", "Headphone"};
  for (snd_mixer_elem_t* e = snd_mixer_first_elem(mixer); e; e = snd_mixer_elem_next(e)) {
    if (!snd_mixer_selem_is_active(e) || !snd_mixer_selem_has_playback_volume(e)) continue;
    int r = 50;
    for (int i = 0; i < 4; ++i)
      if (std::string(snd_mixer_selem_get_name(e)) == kPreferred[i]) r = i;
    // Strict less-than keeps the first of equals. With Line, PCM and Master in that order the rank
    // falls from 50 to 1 to 0 and Master wins; with only Line and Aux, Line stays.
    if (r < rank) {
      rank = r;
      chosen = e;
    }
  }
  if (!chosen) {
    snd_mixer_close(mixer);
    return nullptr;
  }
  return std::unique_ptr<AlsaMixer>(new AlsaMixer(mixer, chosen));
}

AlsaMixer::AlsaMixer(snd_mixer_t* mixer, snd_mixer_elem_t* element) : mixer_(mixer), element_(element) {
  snd_mixer_selem_get_playback_volume_range(element_, &minSteps_, &maxSteps_);
  long minDb = 0, maxDb = 0;
  // scalar() divides by the width of this range, so an empty one falls back to steps. alsa-lib
  // counts in hundredths: -6400 to 0 becomes -64.0 to 0.0 dB.
  if (snd_mixer_selem_get_playback_dB_range(element_, &minDb, &maxDb) == 0 && maxDb > minDb) {
    hasDecibels_ = true;
    decibels_ = {minDb / 100.0, maxDb / 100.0};
  }
}

AlsaMixer::~AlsaMixer() {
  snd_mixer_close(mixer_);
}

float AlsaMixer::scalar() {
  // Takes in changes made by other programs; without it the element answers from its cached
  // values.
  snd_mixer_handle_events(mixer_);
  if (hasDecibels_) {
    const double span = decibels_.mMaximum - decibels_.mMinimum;
    return static_cast<float>(std::clamp((decibels() - decibels_.mMinimum) / span, 0.0, 1.0));
  }
  long steps = 0;
  snd_mixer_selem_get_playback_volume(element_, SND_MIXER_SCHN_FRONT_LEFT, &steps);
  return maxSteps_ > minSteps_ ? float(steps - minSteps_) / float(maxSteps_ - minSteps_) : 1.0f;
}

float AlsaMixer::decibels() {
  long centi = 0;
  snd_mixer_selem_get_playback_dB(element_, SND_MIXER_SCHN_FRONT_LEFT, &centi);
  return static_cast<float>(centi / 100.0);
}

bool AlsaMixer::setScalar(float value) {
  value = std::clamp(value, 0.0f, 1.0f);
  if (hasDecibels_) {
    // With a range of -64 to 0 dB, 0.5 gives -32 dB, sent as -3200.
    const double db = decibels_.mMinimum + (decibels_.mMaximum - decibels_.mMinimum) * value;
    return snd_mixer_selem_set_playback_dB_all(element_, std::lround(db * 100), 0) == 0;
  }
  const long steps = minSteps_ + std::lround(double(maxSteps_ - minSteps_) * value);
  return snd_mixer_selem_set_playback_volume_all(element_, steps) == 0;
}

bool AlsaMixer::hasMute() {
  return snd_mixer_selem_has_playback_switch(element_) != 0;
}

bool AlsaMixer::mute() {
  snd_mixer_handle_events(mixer_);
  // Starts as on, so an element without a switch reads as not muted.
  int on = 1;
  snd_mixer_selem_get_playback_switch(element_, SND_MIXER_SCHN_FRONT_LEFT, &on);
  return on == 0;
}

bool AlsaMixer::setMute(bool mute) {
  return snd_mixer_selem_set_playback_switch_all(element_, mute ? 0 : 1) == 0;
}

}  // namespace orvalis
