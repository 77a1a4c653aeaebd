/*
 * Checks whether the bytes an output device received are exactly the decoded tracks. SampleCodec
 * brings both sides to the same integer word: expectedWord from a decoded sample, capturedWord
 * from the device's bytes. compareCapture walks the segments and tracks side by side with it, and
 * printVerdict turns the result into a line of text and an exit status. soundDigest and
 * canonicalSamples work from the segments alone, without any tracks to compare. Frames are taken
 * as two interleaved channels throughout.
 */
#include "CaptureCheck.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

namespace orvalis::play {
namespace {

// Reads and writes single samples of one segment's format.
class SampleCodec {
 public:
  // A frame holds two channels, so half its bytes are one sample's container. The container may be
  // wider than the sample: 24 bits in 4 bytes gives bytes_ = 4 and bits_ = 24.
  explicit SampleCodec(const AudioStreamBasicDescription& f)
      : isFloat_((f.mFormatFlags & kAudioFormatFlagIsFloat) != 0),
        bigEndian_((f.mFormatFlags & kAudioFormatFlagIsBigEndian) != 0),
        alignedHigh_((f.mFormatFlags & kAudioFormatFlagIsAlignedHigh) != 0),
        bytes_(f.mBytesPerFrame / 2),
        bits_(f.mBitsPerChannel) {}

  uint32_t bytesPerFrame() const { return bytes_ * 2; }
  // Must hold before anything else is asked of the codec. The callers divide by the frame size,
  // and capturedWord shifts by bits_ - 1 and by the container's width less bits_, which would be
  // invalid for 0 bits or for more than the container has.
  bool usable() const { return bytes_ >= 1 && bytes_ <= 4 && bits_ >= 1 && bits_ <= 8 * bytes_; }

  // The word the device holds for a canonical sample, when the format can
  // hold the sample exactly.
  std::optional<int64_t> expectedWord(double d) const {
    if (isFloat_) {
      // A value that changes on its way to float gives nothing, since the device could then only
      // have received a rounded one. Otherwise the float's bit pattern is the word.
      const float f = static_cast<float>(d);
      if (double(f) != d) return std::nullopt;
      uint32_t word;
      std::memcpy(&word, &f, 4);
      return word;
    }
    // With 16 bits, 0.5 becomes 16384 and -1.0 becomes -32768. 1.0 would be 32768, one above the
    // largest word, and gives nothing, as does a value that falls between two steps.
    const double scaled = std::ldexp(d, int(bits_) - 1);
    const double top = std::ldexp(1.0, int(bits_) - 1);
    if (scaled != std::floor(scaled) || scaled < -top || scaled >= top) return std::nullopt;
    return static_cast<int64_t>(scaled);
  }

  // The word at `p` in the same terms as expectedWord.
  int64_t capturedWord(const uint8_t* p) const {
    uint64_t raw = 0;
    for (uint32_t b = 0; b < bytes_; ++b) {
      const uint32_t shift = bigEndian_ ? 8 * (bytes_ - 1 - b) : 8 * b;
      raw |= uint64_t(p[b]) << shift;
    }
    // expectedWord gives a float's bits without a sign extension, so they are returned here as
    // they are.
    if (isFloat_) return int64_t(raw);
    const uint32_t container = 8 * bytes_;
    // A sample aligned high has its padding in the low bits: 24 bits in 32 move down by 8. The
    // mask below then clears whatever lies above the sample in either layout.
    if (alignedHigh_) raw >>= (container - bits_);
    raw &= (bits_ == 64 ? ~uint64_t(0) : ((uint64_t(1) << bits_) - 1));
    // Extends the sign: with 16 bits, 0xFFFF ^ 0x8000 is 0x7FFF, and less 0x8000 that is -1.
    const uint64_t sign = uint64_t(1) << (bits_ - 1);
    return int64_t((raw ^ sign) - sign);
  }

 private:
  bool isFloat_, bigEndian_, alignedHigh_;
  uint32_t bytes_, bits_;
};

// Looks at the raw bytes, padding included, so it needs no knowledge of the format.
bool silentFrame(const uint8_t* p, uint32_t bytes) {
  for (uint32_t i = 0; i < bytes; ++i)
    if (p[i] != 0) return false;
  return true;
}

// Zeros, or a DoP idle frame (the pattern 0x96 under a marker in both
// channels), which a device playing DoP sends while it waits.
bool silentOrDoPIdle(const SampleCodec& codec, const uint8_t* frame, uint32_t frameBytes) {
  if (silentFrame(frame, frameBytes)) return true;
  for (int c = 0; c < 2; ++c) {
    // Cut back to 24 bits because the word may come with its sign extended: 0xFA9696 is negative
    // as a 24-bit sample. The marker is then the top byte and the pattern the two below it.
    const uint32_t word = uint32_t(codec.capturedWord(frame + c * (frameBytes / 2))) & 0xFFFFFF;
    const uint32_t marker = word >> 16;
    if ((word & 0xFFFF) != 0x9696 || (marker != 0x05 && marker != 0xFA && marker != 0xAA)) return false;
  }
  return true;
}

// A track without any sound gives its frame count, which the callers use as the test for silence
// only.
int64_t firstNonSilentTrackFrame(const DecodedTrack& t) {
  for (int64_t f = 0; f < t.frames(); ++f)
    if (t.samples[size_t(f) * 2] != 0 || t.samples[size_t(f) * 2 + 1] != 0) return f;
  return t.frames();
}

std::string at(const DecodedTrack& t, int64_t frame) {
  return "\"" + t.name + "\" frame " + std::to_string(frame) + " (" +
         std::to_string(double(frame) / double(t.sampleRate)) + " s)";
}

}  // namespace

// `next` is the track expected next and lives across segments, since one segment may hold several
// tracks and a track may begin in a later one. The first mismatch returns at once. Silence
// inserted into a track is tolerated only when countedSilentFrames is above zero, and its total is
// held against that number at the end.
CaptureVerdict compareCapture(const std::vector<MemorySink::Segment>& segments,
                              const std::vector<DecodedTrack>& tracks, int64_t countedSilentFrames) {
  size_t next = 0;
  int64_t compared = 0;
  int64_t inserted = 0, runs = 0;
  size_t silentOnly = 0;
  // DoP idle frames are the silence of a DoP track.
  bool dop = false;
  for (const auto& t : tracks) dop = dop || t.dop;
  // A joined track is not skipped even when silent: it follows its predecessor without a gap, so
  // its frames have a known place and can be compared.
  const auto skipSilentTracks = [&] {
    while (next < tracks.size() && !tracks[next].joined &&
           firstNonSilentTrackFrame(tracks[next]) == tracks[next].frames()) {
      ++silentOnly;
      ++next;
    }
  };
  for (const auto& segment : segments) {
    if (next == tracks.size()) break;
    const SampleCodec codec(segment.format);
    if (!codec.usable()) return {false, "the device's format cannot be compared"};
    const uint32_t frameBytes = codec.bytesPerFrame();
    const int64_t segmentFrames = int64_t(segment.bytes.size() / frameBytes);
    const uint8_t* data = segment.bytes.data();
    // The DoP pattern counts as silence only when one of the tracks is DoP; for other music the
    // same bytes are sound.
    const auto quiet = [&](int64_t frame) {
      const uint8_t* p = data + size_t(frame) * frameBytes;
      return dop ? silentOrDoPIdle(codec, p, frameBytes) : silentFrame(p, frameBytes);
    };
    int64_t pos = 0;
    const size_t firstHere = next;
    const auto nextSound = [&](int64_t from) {
      while (from < segmentFrames && quiet(from)) ++from;
      return from;
    };
    if (nextSound(0) == segmentFrames) continue;  // a segment of silence only (a device being set up)

    while (next < tracks.size() && pos < segmentFrames) {
      const DecodedTrack& track = tracks[next];
      if (!track.joined && firstNonSilentTrackFrame(track) == track.frames()) {
        // Silence only, started on its own: nothing marks its place.
        ++silentOnly;
        ++next;
        continue;
      }
      // Checked before any sample, so that a resampled track is reported as that and not as a
      // difference in its first frame.
      if (int64_t(segment.format.mSampleRate) != track.sampleRate)
        return {false, "\"" + track.name + "\" reached the device at " +
                           std::to_string(int64_t(segment.format.mSampleRate)) + " Hz: it was resampled"};
      if (!track.joined || pos == 0) {
        // A started track may follow silence; align on the first sound.
        const int64_t sound = nextSound(pos);
        // The track's own leading silence cannot be told from the device's, so the start is
        // counted back from the first sound. With 10 silent frames in the track and sound at frame
        // 74, the track begins at 64.
        const int64_t lead = firstNonSilentTrackFrame(track);
        if (sound == segmentFrames) break;
        // Sound at frame 6 with 10 silent frames due before it would put the start at -4, before
        // the place reached so far: the beginning was cut.
        if (sound - lead < pos) return {false, "the capture does not begin with " + at(track, 0)};
        pos = sound - lead;
      }
      // Serves only to find where a gap ends. A sample the format cannot hold never matches. The
      // comparison that reports a difference is further down and names the channel.
      const auto matches = [&](int64_t f, int64_t at) {
        const uint8_t* frame = data + size_t(at) * frameBytes;
        for (int c = 0; c < 2; ++c) {
          const auto want = codec.expectedWord(track.samples[size_t(f) * 2 + size_t(c)]);
          if (!want || *want != codec.capturedWord(frame + c * (frameBytes / 2))) return false;
        }
        return true;
      };
      for (int64_t f = 0; f < track.frames(); ++f, ++pos) {
        // A track has to end in the segment it began in.
        if (pos >= segmentFrames) return {false, "the capture ends inside " + at(track, f)};
        if (!matches(f, pos) && countedSilentFrames > 0 && quiet(pos)) {
          // Silence the device played while it waited: the frame that was
          // due must follow it. Silence inside the track's own silence is
          // found where the track's sound resumes.
          while (pos < segmentFrames && quiet(pos) && !matches(f, pos)) {
            // `pos` moves on while `f` stays. With frame 400 due and 30 silent frames in its
            // place, `inserted` grows by 30 and frame 400 is compared after them. If other sound
            // ends the gap, that comparison fails.
            ++pos;
            ++inserted;
          }
          ++runs;
          if (pos >= segmentFrames) return {false, "the capture ends inside " + at(track, f)};
        }
        // Computed again from `pos`, which the gap above may have moved.
        const uint8_t* frame = data + size_t(pos) * frameBytes;
        for (int c = 0; c < 2; ++c) {
          const auto want = codec.expectedWord(track.samples[size_t(f) * 2 + size_t(c)]);
          const int64_t got = codec.capturedWord(frame + c * (frameBytes / 2));
          if (!want || *want != got)
            return {false,
                    "first differing frame: " + at(track, f) + (c == 0 ? ", left" : ", right") +
                        ": the device received " + std::to_string(got) + ", the file holds " +
                        (want ? std::to_string(*want) : std::string("a value this format cannot hold"))};
        }
      }
      compared += track.frames();
      ++next;
      // The next track continues here only if it was joined or follows in
      // this format; otherwise the device was set up anew.
      if (next < tracks.size() && !tracks[next].joined && nextSound(pos) == segmentFrames) break;
    }
    if (next == firstHere && next < tracks.size())
      return {false, "the device received sound that is not \"" + tracks[next].name + "\""};
    if (next == firstHere) return {false, "the device received sound after the last track"};
    // Whatever is left of the segment after its last matched track must be silence.
    for (int64_t f = pos; f < segmentFrames; ++f)
      if (!quiet(f))
        return {false, "the device received sound after the end of \"" + tracks[next - 1].name + "\""};
  }
  // Silent tracks at the end of the list leave nothing in the capture to match, so without this
  // they would be reported as missing.
  skipSilentTracks();
  if (next < tracks.size()) return {false, "\"" + tracks[next].name + "\" never reached the device"};
  if (silentOnly == tracks.size())
    return {true,
            "the track(s) hold silence only, and the device received no sound: the device's own "
            "silence cannot be told from theirs"};
  // Every due frame was found, but more silence lies between them than the counted underruns
  // explain.
  if (inserted > countedSilentFrames)
    return {false, std::to_string(inserted) + " silent frames inside the tracks, more than the " +
                       std::to_string(countedSilentFrames) +
                       " of the cycles the player counted as underruns"};
  std::string message = std::to_string(compared) + " frames of " +
                        std::to_string(tracks.size() - silentOnly) +
                        " track(s) reached the device exactly as decoded, no frame ";
  message += inserted == 0 ? "added or lost"
                           : "lost or altered; the device ran out of audio inside them and played " +
                                 std::to_string(inserted) + " silent frames in " + std::to_string(runs) +
                                 " gap(s) there, within the cycles counted as underruns";
  if (silentOnly > 0)
    message += "; " + std::to_string(silentOnly) +
               " track(s) of silence only, which the device's own silence cannot be told from";
  // A capture with accepted gaps is passed as true as well; the count of inserted frames is what
  // tells it from one without gaps.
  return {true, message, inserted, runs};
}

// Digests the sound so that two captures can be compared whatever the length of their silences.
// Silence at either end of a segment is left out, and a run of it inside counts as one mark.
// Segments without sound or with an unusable format add nothing.
uint64_t soundDigest(const std::vector<MemorySink::Segment>& segments) {
  uint64_t hash = 0xcbf29ce484222325ull;
  const auto mix = [&](const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) hash = (hash ^ p[i]) * 0x100000001b3ull;
  };
  for (const auto& segment : segments) {
    const SampleCodec codec(segment.format);
    if (!codec.usable()) continue;
    const uint32_t frameBytes = codec.bytesPerFrame();
    const size_t frames = segment.bytes.size() / frameBytes;
    // The DoP idle pattern counts as silence for every segment here, since there are no tracks to
    // say whether DoP was playing.
    const auto silent = [&](const uint8_t* frame) { return silentOrDoPIdle(codec, frame, frameBytes); };
    bool sound = false;
    for (size_t f = 0; f < frames && !sound; ++f) sound = !silent(segment.bytes.data() + f * frameBytes);
    // The two trimming loops below have no bound of their own; they stop because at least one
    // frame is known to hold sound.
    if (!sound) continue;
    // The format goes into the hash ahead of the frames, so equal bytes played at another rate or
    // width give another digest.
    const uint32_t format[] = {uint32_t(segment.format.mSampleRate), segment.format.mFormatFlags,
                               segment.format.mBitsPerChannel, frameBytes};
    mix(format, sizeof format);
    size_t first = 0, end = frames;
    while (silent(segment.bytes.data() + first * frameBytes)) ++first;
    while (silent(segment.bytes.data() + (end - 1) * frameBytes)) --end;
    bool inSilence = false;
    for (size_t f = first; f < end; ++f) {
      const uint8_t* frame = segment.bytes.data() + f * frameBytes;
      if (silent(frame)) {
        // Without the mark, sound broken by a gap would give the same digest as the same sound
        // without one.
        if (!inSilence) mix("-", 1);
        inSilence = true;
        continue;
      }
      inSilence = false;
      mix(frame, frameBytes);
    }
  }
  return hash;
}

// The reverse of expectedWord, giving interleaved samples, two for each frame. An unusable format
// gives an empty list.
std::vector<double> canonicalSamples(const MemorySink::Segment& segment) {
  const SampleCodec codec(segment.format);
  if (!codec.usable()) return {};
  const bool isFloat = (segment.format.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
  const uint32_t frameBytes = codec.bytesPerFrame();
  const size_t frames = segment.bytes.size() / frameBytes;
  std::vector<double> out(frames * 2);
  for (size_t i = 0; i < frames * 2; ++i) {
    const int64_t word = codec.capturedWord(segment.bytes.data() + i * (frameBytes / 2));
    if (isFloat) {
      const uint32_t bits = uint32_t(word);
      float f;
      std::memcpy(&f, &bits, 4);
      out[i] = f;
    } else {
      // With 16 bits the word is scaled by 2 to the power of -15, so 16384 becomes 0.5 again.
      out[i] = std::ldexp(double(word), 1 - int(segment.format.mBitsPerChannel));
    }
  }
  return out;
}

// Counts single samples, not frames, so a frame can add two. The result is also 0 for a format the
// codec cannot use, so 0 alone does not show that the format fits.
int64_t samplesNotHeldBy(const AudioStreamBasicDescription& format, const DecodedTrack& track) {
  const SampleCodec codec(format);
  if (!codec.usable()) return 0;
  int64_t off = 0;
  for (const double sample : track.samples)
    if (!codec.expectedWord(sample)) ++off;
  return off;
}

// The returned number tells the three outcomes apart: 0 for an exact capture, 4 when every frame
// arrived but with gaps between them, 3 for a failed comparison.
int printVerdict(const CaptureVerdict& verdict) {
  const bool gaps = verdict.bitPerfect && verdict.insertedSilentFrames > 0;
  std::printf("%s: %s\n",
              !verdict.bitPerfect ? "NOT bit-perfect"
              : gaps              ? "EVERY FRAME ARRIVED, WITH DROPOUTS"
                                  : "BIT-PERFECT",
              verdict.message.c_str());
  return !verdict.bitPerfect ? 3 : gaps ? 4 : 0;
}

}  // namespace orvalis::play
