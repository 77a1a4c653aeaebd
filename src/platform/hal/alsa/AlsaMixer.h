#pragma once

#include <memory>
#include <string>

#include "platform/hal/HalTypes.h"

typedef struct _snd_mixer snd_mixer_t;
typedef struct _snd_mixer_elem snd_mixer_elem_t;

namespace orvalis {

// The playback volume and switch of a card's mixer element for its PCMs
// ("Master", "PCM", "Speaker", "Headphone", else the first with a playback
// volume). Not thread-safe: the driver calls it under its lock.
class AlsaMixer final {
 public:
  // Null when the card has no playback volume.
  static std::unique_ptr<AlsaMixer> open(int card);
  ~AlsaMixer();
  AlsaMixer(const AlsaMixer&) = delete;
  AlsaMixer& operator=(const AlsaMixer&) = delete;

  bool hasDecibels() const { return hasDecibels_; }
  AudioValueRange decibelRange() const { return decibels_; }
  // 0..1; linear in dB when the element gives dB, else in its steps.
  float scalar();
  bool setScalar(float value);
  float decibels();
  bool hasMute();
  bool mute();
  bool setMute(bool mute);

 private:
  AlsaMixer(snd_mixer_t* mixer, snd_mixer_elem_t* element);

  snd_mixer_t* mixer_;
  snd_mixer_elem_t* element_;
  bool hasDecibels_ = false;
  AudioValueRange decibels_;
  long minSteps_ = 0, maxSteps_ = 0;
};

}  // namespace orvalis
