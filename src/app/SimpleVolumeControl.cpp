/*
 * Passes volume requests to the volume control of the configured output device, found through
 * deviceVC each time. Key steps go through step, which reads the volume, lets steppedVolume
 * compute the next grid position and writes it back with setVolume.
 */
#include "app/SimpleVolumeControl.h"

#include <algorithm>

#include "CoreAudioSupport/OutputDeviceRepository.h"
#include "CorePlayer/PlayerStatus.h"
#include "app/services/SingletonRepository.h"

namespace orvalis {

std::shared_ptr<OutputDeviceVolumeControl> SimpleVolumeControl::deviceVC() {
  const auto device = OutputDeviceRepository::instance().configuredDevice();
  return device ? device->volumeControl() : nullptr;
}

bool SimpleVolumeControl::available() {
  return deviceVC() != nullptr;
}

float SimpleVolumeControl::volume() {
  const auto control = deviceVC();
  return control ? static_cast<float>(control->hwVolumePercent()) : 100.0f;
}

std::string SimpleVolumeControl::volumeStr() {
  const auto control = deviceVC();
  return control ? control->hwVolumeStr() : "0.0 dB";
}

// Comes from the player, not the device; empty while no PlayerStatus is registered.
std::string SimpleVolumeControl::volumeAdjustmentStr() {
  const auto player = SingletonRepository::instance().instanceForProtocol<PlayerStatus>();
  return player ? player->volumeAdjustmentStr() : std::string();
}

void SimpleVolumeControl::setVolume(float volume) {
  if (const auto control = deviceVC()) control->setHwVolumePercent(volume);
}

void SimpleVolumeControl::toggleMute() {
  if (const auto control = deviceVC()) control->setMute(!control->mute());
}

// Adding 0.5 before the cast rounds to the nearest step. With 16 steps, 0.5 moved up gives 8, then
// 9, so 0.5625; 1.0 moved up stays at 16, so 1.0.
float SimpleVolumeControl::steppedVolume(float volume, int steps, int direction) {
  const int nearest = static_cast<int>(volume * static_cast<float>(steps) + 0.5f);
  const int moved = std::clamp(nearest + direction, 0, steps);
  return static_cast<float>(moved) / static_cast<float>(steps);
}

void SimpleVolumeControl::step(int steps, int direction) {
  if (!available()) return;
  setVolume(steppedVolume(volume(), steps, direction));
}

}  // namespace orvalis
