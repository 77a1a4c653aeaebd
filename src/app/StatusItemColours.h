#pragma once

#include <cstdint>
#include <optional>

namespace orvalis {

// An sRGB colour in components out of 255. The rate table holds one
// component above full scale; clamped() is what the screen shows.
struct StatusColour {
  int red = 0;
  int green = 0;
  int blue = 0;

  StatusColour clamped() const;
  friend bool operator==(const StatusColour&, const StatusColour&) = default;
};

// How the status item's glyph is drawn.
struct StatusItemLook {
  bool enabledGlyph = true;
  StatusColour foreground;
  // A thin black outline around the filled glyph (dark appearance).
  bool stroke = false;

  friend bool operator==(const StatusItemLook&, const StatusItemLook&) = default;
};

// The colour of an output rate; nullopt for a rate without one. Any thread.
std::optional<StatusColour> rateColour(int64_t rate);

// The look of the item: the rate's colour while enabled and playing at a
// rate that has one, else the plain colour of the appearance. `playerRate`
// is what the player reports, nullopt without a player. Any thread.
StatusItemLook statusItemColorAttrs(bool enabled, bool isPlaying, std::optional<int64_t> playerRate,
                                    bool dark);
// The same while the menu is open: the plain colours are outlined in both
// appearances.
StatusItemLook highlightedStatusItemColorAttrs(bool enabled, bool isPlaying,
                                               std::optional<int64_t> playerRate, bool dark);

}  // namespace orvalis
