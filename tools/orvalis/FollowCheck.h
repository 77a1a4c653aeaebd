#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CaptureCheck.h"

namespace orvalis::demo {

// One stretch of a track that Orvalis played without a break.
struct Piece {
  enum class Start { fromZero, joined, seek, resume };
  size_t track = 0;
  Start start = Start::fromZero;
  double seekSeconds = 0;
  int64_t from = 0, end = 0;
};

// Matches a capture, flattened to canonical stereo frames, against the
// pieces the monitor's lines describe: each piece's first frame is known (0,
// the frame after a pause, or the seek's target as the line gives it to the
// millisecond; a joined piece follows the previous one's last frame at
// once), its last is where the capture stops following the file. A piece
// followed by a joined one, and the last one when the album was played out,
// must reach its track's end. Silence stands only before a piece that is
// not joined, and, with `allowGaps` (underruns counted), as runs inside a
// piece that lose no frame. Fills every piece's from and end; answers a
// message when the capture does not follow them, else empty.
std::string followCapture(std::vector<double> frames, const std::vector<play::DecodedTrack>& tracks,
                          std::vector<Piece>& pieces, bool playedOut, bool allowGaps);

}  // namespace orvalis::demo
