/*
 * Checks what the status item shows and when it is asked to redraw. The colour tests treat
 * rateColour and the two look functions as pure mappings from sample rate, player state and
 * appearance. The delegate test registers a face that copies the delegate's state at each redraw
 * request, so the recorded list shows both which setters caused a redraw and what the face could
 * read at that moment.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "app/AppDelegate.h"
#include "app/StatusItemColours.h"
#include "platform/foundation/UserDefaults.h"
#include "support/TestSupport.h"

namespace orvalis {
namespace {

TEST(StatusItemColours, EveryTableRateHasItsColourAndOtherRatesNone) {
  struct Row {
    int64_t rate;
    std::optional<StatusColour> colour;
  };
  // The rates without a colour include 705600 and 768000, the next doublings after 352800 and
  // 384000, so a lookup that went by rate family instead of exact rate would fail.
  const Row rows[] = {
      {.rate = 44100, .colour = StatusColour{42, 75, 215}},
      {.rate = 88200, .colour = StatusColour{157, 175, 255}},
      {.rate = 176400, .colour = StatusColour{41, 208, 208}},
      {.rate = 352800, .colour = StatusColour{129, 38, 192}},
      {.rate = 48000, .colour = StatusColour{173, 35, 35}},
      {.rate = 96000, .colour = StatusColour{255, 205, 243}},
      {.rate = 192000, .colour = StatusColour{255, 146, 51}},
      {.rate = 384000, .colour = StatusColour{255, 280, 51}},
      {.rate = 2822400, .colour = StatusColour{29, 105, 20}},
      {.rate = 5644800, .colour = StatusColour{129, 197, 122}},
      {.rate = 11289600, .colour = StatusColour{160, 240, 150}},
      {.rate = 705600, .colour = std::nullopt},
      {.rate = 768000, .colour = std::nullopt},
      {.rate = 0, .colour = std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(rateColour(row.rate), row.colour) << row.rate;
  // Drawn at full intensity.
  EXPECT_EQ(rateColour(384000)->clamped(), (StatusColour{255, 255, 51}));
}

// The rate's colour is used only when the item is enabled, something is playing and the rate has a
// colour, and then there is no outline. Otherwise the foreground is black in light and white in
// dark appearance, with an outline in dark appearance or when highlighted. The glyph itself
// follows the enabled state alone.
TEST(StatusItemColours, TheLookFollowsStateRateAndAppearance) {
  constexpr StatusColour kBlue{42, 75, 215};
  constexpr StatusColour kBlack{0, 0, 0};
  constexpr StatusColour kWhite{255, 255, 255};
  struct Row {
    const char* label;
    bool enabled, playing;
    // Empty when there is no player. The look then falls back to the plain colour even though
    // playing is set.
    std::optional<int64_t> rate;
    bool dark;
    StatusItemLook look, highlighted;
  };
  const Row rows[] = {
      {.label = "playing at a rate with a colour",
       .enabled = true,
       .playing = true,
       .rate = 44100,
       .dark = false,
       .look = {.enabledGlyph = true, .foreground = kBlue, .stroke = false},
       .highlighted = {.enabledGlyph = true, .foreground = kBlue, .stroke = false}},
      {.label = "the same in dark appearance",
       .enabled = true,
       .playing = true,
       .rate = 44100,
       .dark = true,
       .look = {.enabledGlyph = true, .foreground = kBlue, .stroke = false},
       .highlighted = {.enabledGlyph = true, .foreground = kBlue, .stroke = false}},
      {.label = "a rate without a colour",
       .enabled = true,
       .playing = true,
       .rate = 705600,
       .dark = false,
       .look = {.enabledGlyph = true, .foreground = kBlack, .stroke = false},
       .highlighted = {.enabledGlyph = true, .foreground = kBlack, .stroke = true}},
      {.label = "a rate without a colour, dark",
       .enabled = true,
       .playing = true,
       .rate = 705600,
       .dark = true,
       .look = {.enabledGlyph = true, .foreground = kWhite, .stroke = true},
       .highlighted = {.enabledGlyph = true, .foreground = kWhite, .stroke = true}},
      {.label = "disabled while the library player plays",
       .enabled = false,
       .playing = true,
       .rate = 44100,
       .dark = false,
       .look = {.enabledGlyph = false, .foreground = kBlack, .stroke = false},
       .highlighted = {.enabledGlyph = false, .foreground = kBlack, .stroke = true}},
      {.label = "not playing",
       .enabled = true,
       .playing = false,
       .rate = 96000,
       .dark = false,
       .look = {.enabledGlyph = true, .foreground = kBlack, .stroke = false},
       .highlighted = {.enabledGlyph = true, .foreground = kBlack, .stroke = true}},
      {.label = "no player",
       .enabled = true,
       .playing = true,
       .rate = std::nullopt,
       .dark = true,
       .look = {.enabledGlyph = true, .foreground = kWhite, .stroke = true},
       .highlighted = {.enabledGlyph = true, .foreground = kWhite, .stroke = true}},
  };
  // Both functions get the same four inputs, so a row that differs between its two looks differs
  // only through highlighting.
  for (const auto& row : rows) {
    EXPECT_EQ(statusItemColorAttrs(row.enabled, row.playing, row.rate, row.dark), row.look) << row.label;
    EXPECT_EQ(highlightedStatusItemColorAttrs(row.enabled, row.playing, row.rate, row.dark), row.highlighted)
        << row.label;
  }
}

// Stores copies instead of the delegate reference, because the delegate changes again before the
// list is compared.
class CountingFace final : public StatusBarFace {
 public:
  void configureStatusItem(const AppDelegate& delegate) override {
    // Reads the delegate during the call, so the new value must already be stored when the face is
    // told.
    seen.push_back({delegate.enabled(), delegate.isPlaying(), delegate.sampleRate()});
  }
  struct State {
    bool enabled, playing;
    int64_t rate;
    // Lets the test compare the whole list at once.
    friend bool operator==(const State&, const State&) = default;
  };
  std::vector<State> seen;
};

TEST(AppDelegateStatusItem, TheTitleIsRedrawnOnlyOnAChangeAndPlayingOnlyWhileEnabled) {
  test::TempDir dir;
  UserDefaults store(dir / "defaults.json");
  // An empty factory list: the delegate needs a manager, but no plugin takes part.
  PluginManager plugins({});
  AppDelegate app(store, plugins, "Orvalis");
  auto face = std::make_shared<CountingFace>();
  // Setting the face adds no entry of its own, as the first one recorded already has enabled set.
  app.setFace(face);

  app.setEnabled(true);
  app.setSampleRate(44100);
  app.setSampleRate(44100);  // the same: no redraw
  app.setIsPlaying(true);
  app.setIsPlaying(true);
  app.setEnabled(false);
  app.setIsPlaying(false);   // disabled: no redraw
  app.setSampleRate(96000);  // a rate change redraws even while disabled
  using State = CountingFace::State;
  // Eight setter calls give five entries. The last one shows playing as false: the change made
  // while disabled was stored without a redraw and became visible with the next rate change.
  EXPECT_EQ(face->seen, (std::vector<State>{{true, false, 0},
                                            {true, false, 44100},
                                            {true, true, 44100},
                                            {false, true, 44100},
                                            {false, false, 96000}}));
}

}  // namespace
}  // namespace orvalis
