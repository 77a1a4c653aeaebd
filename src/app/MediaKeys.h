#pragma once

#include <cstdint>

namespace orvalis {

// The keyboard's volume keys and what they do to the volume service.
enum class MediaKeyAction { None, VolumeUp, VolumeDown, VolumeStepUp, VolumeStepDown, ToggleMute };

struct MediaKeys {
  static constexpr int kVolumeUp = 0;
  static constexpr int kVolumeDown = 1;
  static constexpr int kMute = 7;
  static constexpr uint64_t kOptionFlag = 0x80000;
  static constexpr uint64_t kShiftFlag = 0x20000;

  // Key down only: without Option the coarse steps and mute; with Option
  // and Shift the fine steps; Option alone does nothing. Any thread.
  static MediaKeyAction actionFor(int code, bool keyDown, uint64_t modifiers);
  // Applies the key to the registered volume service. Main thread.
  static void mediaKeyEvent(int code, bool keyDown, uint64_t modifiers);
};

}  // namespace orvalis
