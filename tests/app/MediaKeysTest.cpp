#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/MediaKeys.h"
#include "app/services/SingletonRepository.h"
#include "app/services/VolumeControl.h"

namespace orvalis {
namespace {

constexpr uint64_t kOption = MediaKeys::kOptionFlag;
constexpr uint64_t kShift = MediaKeys::kShiftFlag;
// A modifier bit that the mapping ignores: mute with only this bit set still toggles mute.
constexpr uint64_t kCommand = 0x100000;

TEST(MediaKeys, TheKeyTable) {
  using A = MediaKeyAction;
  struct Row {
    int code;
    bool down;
    uint64_t modifiers;
    MediaKeyAction action;
  };
  // Option and Shift work as a pair. With both, up and down become the fine step actions, while
  // Option without Shift turns the key off. Mute has no fine form, so the pair gives None there
  // too.
  const Row rows[] = {
      {.code = MediaKeys::kVolumeUp, .down = true, .modifiers = 0, .action = A::VolumeUp},
      {.code = MediaKeys::kVolumeDown, .down = true, .modifiers = 0, .action = A::VolumeDown},
      {.code = MediaKeys::kMute, .down = true, .modifiers = 0, .action = A::ToggleMute},
      // Shift alone, or another modifier, is no Option.
      {.code = MediaKeys::kVolumeUp, .down = true, .modifiers = kShift, .action = A::VolumeUp},
      {.code = MediaKeys::kMute, .down = true, .modifiers = kCommand, .action = A::ToggleMute},
      {.code = MediaKeys::kVolumeUp, .down = true, .modifiers = kOption | kShift, .action = A::VolumeStepUp},
      {.code = MediaKeys::kVolumeDown,
       .down = true,
       .modifiers = kOption | kShift,
       .action = A::VolumeStepDown},
      {.code = MediaKeys::kMute, .down = true, .modifiers = kOption | kShift, .action = A::None},
      {.code = MediaKeys::kVolumeUp, .down = true, .modifiers = kOption, .action = A::None},
      {.code = MediaKeys::kVolumeDown, .down = true, .modifiers = kOption, .action = A::None},
      {.code = MediaKeys::kMute, .down = true, .modifiers = kOption, .action = A::None},
      // Key up, and any other key, do nothing.
      {.code = MediaKeys::kVolumeUp, .down = false, .modifiers = 0, .action = A::None},
      {.code = MediaKeys::kMute, .down = false, .modifiers = 0, .action = A::None},
      {.code = 16, .down = true, .modifiers = 0, .action = A::None},
      {.code = 2, .down = true, .modifiers = kOption | kShift, .action = A::None},
  };
  // The hex switch comes after the code is printed, so a failure shows the key code in decimal and
  // only the modifiers in hex.
  for (const auto& row : rows)
    EXPECT_EQ(MediaKeys::actionFor(row.code, row.down, row.modifiers), row.action)
        << "code " << row.code << " down " << row.down << " modifiers " << std::hex << row.modifiers;
}

// Keeps the order and kind of the calls instead of changing a volume, so one comparison at the end
// covers the whole sequence.
class RecordingVolume final : public VolumeControl {
 public:
  bool available() override { return true; }
  float volume() override { return 0.5f; }
  std::string volumeStr() override { return {}; }
  std::string volumeAdjustmentStr() override { return {}; }
  // Recorded as well, so a key that set an absolute volume instead of stepping would show up as an
  // extra entry.
  void setVolume(float) override { calls.push_back("set"); }
  void volumeUp() override { calls.push_back("up"); }
  void volumeDown() override { calls.push_back("down"); }
  void volumeStepUp() override { calls.push_back("stepUp"); }
  void volumeStepDown() override { calls.push_back("stepDown"); }
  void toggleMute() override { calls.push_back("mute"); }
  std::vector<std::string> calls;
};

TEST(MediaKeys, KeysReachTheRegisteredVolumeService) {
  MediaKeys::mediaKeyEvent(MediaKeys::kVolumeUp, true, 0);  // none registered: nothing
  auto volume = std::make_shared<RecordingVolume>();
  SingletonRepository::instance().registerInstanceForProtocol<VolumeControl>(volume);
  MediaKeys::mediaKeyEvent(MediaKeys::kVolumeUp, true, 0);
  MediaKeys::mediaKeyEvent(MediaKeys::kVolumeDown, true, kOption | kShift);
  // Maps to None, so it must leave no entry between "stepDown" and "mute".
  MediaKeys::mediaKeyEvent(MediaKeys::kMute, true, kOption | kShift);
  MediaKeys::mediaKeyEvent(MediaKeys::kMute, true, 0);
  MediaKeys::mediaKeyEvent(MediaKeys::kMute, false, 0);
  // The repository outlives this test, so the entry is removed before it can reach tests that
  // expect no volume service.
  SingletonRepository::instance().unregisterInstanceForProtocol<VolumeControl>();
  // Five events followed the registration, but the mute with Option and Shift and the key release
  // add nothing, which leaves three entries.
  EXPECT_EQ(volume->calls, (std::vector<std::string>{"up", "stepDown", "mute"}));
}

}  // namespace
}  // namespace orvalis
