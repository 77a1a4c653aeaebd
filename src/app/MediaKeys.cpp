/*
 * Turns a media key event into at most one call on the volume service. actionFor decides from its
 * arguments alone; mediaKeyEvent asks it first and looks the service up in SingletonRepository
 * only when there is something to do.
 */
#include "app/MediaKeys.h"

#include "app/services/SingletonRepository.h"
#include "app/services/VolumeControl.h"

namespace orvalis {

// Shift counts only together with Option. Modifiers 0xA0000 hold both flags (0x80000 + 0x20000),
// so kVolumeUp gives VolumeStepUp; 0x20000 alone still gives VolumeUp. Mute has no fine form and
// gives None with both held.
MediaKeyAction MediaKeys::actionFor(int code, bool keyDown, uint64_t modifiers) {
  if (!keyDown) return MediaKeyAction::None;
  const bool option = (modifiers & kOptionFlag) != 0;
  const bool shift = (modifiers & kShiftFlag) != 0;
  if (!option) {
    switch (code) {
      case kVolumeUp:
        return MediaKeyAction::VolumeUp;
      case kVolumeDown:
        return MediaKeyAction::VolumeDown;
      case kMute:
        return MediaKeyAction::ToggleMute;
      default:
        return MediaKeyAction::None;
    }
  }
  if (!shift) return MediaKeyAction::None;
  switch (code) {
    case kVolumeUp:
      return MediaKeyAction::VolumeStepUp;
    case kVolumeDown:
      return MediaKeyAction::VolumeStepDown;
    default:
      return MediaKeyAction::None;
  }
}

void MediaKeys::mediaKeyEvent(int code, bool keyDown, uint64_t modifiers) {
  const MediaKeyAction action = actionFor(code, keyDown, modifiers);
  if (action == MediaKeyAction::None) return;
  const auto volume = SingletonRepository::instance().instanceForProtocol<VolumeControl>();
  // Without a registered service the key is dropped.
  if (!volume) return;
  switch (action) {
    case MediaKeyAction::VolumeUp:
      return volume->volumeUp();
    case MediaKeyAction::VolumeDown:
      return volume->volumeDown();
    case MediaKeyAction::VolumeStepUp:
      return volume->volumeStepUp();
    case MediaKeyAction::VolumeStepDown:
      return volume->volumeStepDown();
    case MediaKeyAction::ToggleMute:
      return volume->toggleMute();
    case MediaKeyAction::None:
      return;
  }
}

}  // namespace orvalis
