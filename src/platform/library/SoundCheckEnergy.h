#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvalis {

// The library's loudness figure per track (volumeNormalizationEnergy): 1000
// is the reference loudness; the adjustment in decibels is
// -10 * log10(energy / 1000), so double the energy means about 3 dB less
// gain. 0 means "no value". Any thread.

// From an iTunNORM tag (ten hexadecimal words): the larger of the first two,
// which are the left and right channels' energies on exactly this scale.
// nullopt when the first two words are not hexadecimal numbers.
std::optional<uint32_t> energyFromITunNORM(std::string_view text);

// From a ReplayGain track gain ("-6.50 dB"): the energy whose adjustment is
// that gain, 1000 * 10^(-gain / 10), rounded and kept within 1 .. 2^32 - 1.
// nullopt unless the text is a finite number, alone or followed by "dB".
std::optional<uint32_t> energyFromReplayGain(std::string_view text);

}  // namespace orvalis
