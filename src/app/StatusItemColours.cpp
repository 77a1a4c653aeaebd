/*
 * Chooses glyph, colour and outline for the status item from the player's state and the
 * appearance. Both look functions try playingColour first, which consults the rate table, and fall
 * back to black or white; they differ only in when the plain colour is outlined.
 */
#include "app/StatusItemColours.h"

#include <algorithm>
#include <array>
#include <utility>

namespace orvalis {
namespace {

// Rates are matched exactly, so row order does not matter. The 11 must equal the number of rows:
// fewer rows would leave zeroed ones that match rate 0.
constexpr std::array<std::pair<int64_t, StatusColour>, 11> kRateColours{{
    {44100, {42, 75, 215}},
    {88200, {157, 175, 255}},
    {176400, {41, 208, 208}},
    {352800, {129, 38, 192}},
    {48000, {173, 35, 35}},
    {96000, {255, 205, 243}},
    {192000, {255, 146, 51}},
    {384000, {255, 280, 51}},
    {2822400, {29, 105, 20}},
    {5644800, {129, 197, 122}},
    {11289600, {160, 240, 150}},
}};

constexpr StatusColour kBlack{0, 0, 0};
constexpr StatusColour kWhite{255, 255, 255};

std::optional<StatusColour> playingColour(bool enabled, bool isPlaying, std::optional<int64_t> playerRate) {
  if (!enabled || !isPlaying || !playerRate) return std::nullopt;
  return rateColour(*playerRate);
}

}  // namespace

// Of the table's rows only 384000 is changed by this: {255, 280, 51} becomes {255, 255, 51}.
StatusColour StatusColour::clamped() const {
  return {std::clamp(red, 0, 255), std::clamp(green, 0, 255), std::clamp(blue, 0, 255)};
}

std::optional<StatusColour> rateColour(int64_t rate) {
  for (const auto& [tableRate, colour] : kRateColours)
    if (tableRate == rate) return colour;
  return std::nullopt;
}

StatusItemLook statusItemColorAttrs(bool enabled, bool isPlaying, std::optional<int64_t> playerRate,
                                    bool dark) {
  // The rate's colour is passed on as the table has it, unclamped, and without an outline.
  if (const auto colour = playingColour(enabled, isPlaying, playerRate))
    return {.enabledGlyph = enabled, .foreground = *colour, .stroke = false};
  if (dark) return {.enabledGlyph = enabled, .foreground = kWhite, .stroke = true};
  return {.enabledGlyph = enabled, .foreground = kBlack, .stroke = false};
}

StatusItemLook highlightedStatusItemColorAttrs(bool enabled, bool isPlaying,
                                               std::optional<int64_t> playerRate, bool dark) {
  if (const auto colour = playingColour(enabled, isPlaying, playerRate))
    return {.enabledGlyph = enabled, .foreground = *colour, .stroke = false};
  return {.enabledGlyph = enabled, .foreground = dark ? kWhite : kBlack, .stroke = true};
}

}  // namespace orvalis
