#pragma once

#include <QAbstractNativeEventFilter>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace orvalis {

// The keyboard's volume and mute keys, taken from the whole desktop while
// the grabber lives: on X11 passive grabs on the toolkit's own connection,
// read by a filter of its native events (no thread, no timer). Each key is
// handed on as the system's auxiliary-key event: its code, whether it went
// down, and the modifier flags. Where the keys cannot be taken (not X11, or
// another client holds one) nothing is grabbed and problem() says why. Main
// thread.
class MediaKeyGrabber final : public QAbstractNativeEventFilter {
 public:
  static constexpr int kVolumeUpCode = 0;
  static constexpr int kVolumeDownCode = 1;
  static constexpr int kMuteCode = 7;
  static constexpr uint64_t kShiftFlag = 0x20000;
  static constexpr uint64_t kOptionFlag = 0x80000;

  using Handler = std::function<void(int code, bool keyDown, uint64_t modifierFlags)>;

  // Needs the toolkit's application.
  explicit MediaKeyGrabber(Handler handler);
  ~MediaKeyGrabber() override;
  MediaKeyGrabber(const MediaKeyGrabber&) = delete;
  MediaKeyGrabber& operator=(const MediaKeyGrabber&) = delete;

  bool active() const { return active_; }
  // Empty while active.
  const std::string& problem() const { return problem_; }

  // The flags of an X key event's modifier state: Shift, and Alt (Mod1) as
  // Option; locks and other modifiers are left out.
  static uint64_t modifierFlagsForState(uint16_t state);

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  struct Grab {
    uint32_t root;
    uint8_t keycode;
    uint16_t modifiers;
  };
  void grab();
  void ungrab();

  Handler handler_;
  void* connection_ = nullptr;    // the toolkit's xcb_connection_t
  std::map<uint8_t, int> codes_;  // X keycode -> key code
  std::vector<Grab> grabs_;
  bool active_ = false;
  std::string problem_;
};

}  // namespace orvalis
