#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orvalis::test {

// Audio files written by the tests themselves, from generated signals, with
// FFmpeg's encoders and muxers; nothing binary is kept in the repository.

enum class AudioFileKind { wav, aiff, caf, flac, alacM4a, aacM4a, mp3 };

// The file extension of the kind, without the dot ("m4a" for both m4a kinds).
const char* extensionOf(AudioFileKind kind);
// A short name for test names and traces ("alac", "aac", ...).
const char* nameOf(AudioFileKind kind);
bool isLossless(AudioFileKind kind);
// Whether this machine's FFmpeg can write the kind (MP3 needs an encoder
// that a build may lack).
bool canWrite(AudioFileKind kind);

// Interleaved integer PCM of `bits` bits: every sample lies in
// [-2^(bits-1), 2^(bits-1) - 1].
struct PcmSignal {
  int sampleRate = 44100;
  int channels = 2;
  int bits = 16;
  std::vector<int32_t> samples;

  int64_t frames() const { return channels > 0 ? int64_t(samples.size()) / channels : 0; }
  int32_t at(int64_t frame, int channel) const { return samples[size_t(frame * channels + channel)]; }
  // The exact double the sample stands for: s / 2^(bits-1).
  double valueAt(int64_t frame, int channel) const;
};

// Uniform noise over the whole range, seeded; the first frames hold the
// extreme values (most negative, most positive, zero, -1) so that every
// table case checks them.
PcmSignal makeNoiseSignal(int sampleRate, int channels, int bits, int64_t frames, uint32_t seed = 1);
// A sine on every channel (channel c at frequency × (c + 1)), at `amplitude`
// of full scale; for lossy codecs, whose output can be compared only loosely.
PcmSignal makeSineSignal(int sampleRate, int channels, int bits, int64_t frames, double frequency,
                         double amplitude = 0.5);

// How a file is written, where the defaults (a seekable file, the muxer's
// and encoder's usual settings) are not what a test needs.
struct WriteOptions {
  // As if to a pipe: the muxer cannot go back to fill in the header, so a
  // FLAC has no total sample count and an MP3 no Xing frame count.
  bool streamed = false;
  // MP3: variable bit rate (LAME's quality 2) instead of 192 kb/s.
  bool variableBitRate = false;
  // MPEG-4: the movie timescale (the muxer's default is milliseconds) and
  // whether an edit list is written at all.
  int movieTimescale = 0;
  bool editList = true;
};

// Writes the signal as a file of the kind. Answers an empty string on
// success, else what went wrong (e.g. a depth the format cannot hold).
// WAV, AIFF and CAF hold 8, 16, 24 and 32 bits; FLAC and ALAC 16 and 24.
std::string writeAudioFile(const std::filesystem::path& path, AudioFileKind kind, const PcmSignal& signal);
std::string writeAudioFile(const std::filesystem::path& path, AudioFileKind kind, const PcmSignal& signal,
                           const WriteOptions& options);

// Adds an `iTunSMPB` tag (priming, padding and length in frames, as
// music-store encoders write it) to an MPEG-4 file written above, whose
// movie box comes last. Answers an empty string on success.
std::string addITunSMPB(const std::filesystem::path& path, int64_t priming, int64_t padding, int64_t length);

// The file decoded as the ffmpeg tool decodes it (`ffmpeg -i f -f f64le -`):
// every packet in order through a fresh decoder, packets that fail to
// decode dropped, the container's own trimming of priming applied and no
// other. Interleaved stereo doubles (mono on both channels); empty when the
// file cannot be opened.
std::vector<double> decodeAsTheFFmpegTool(const std::filesystem::path& path);

// How many frames a lossy decode lags the source, from -maxLag to maxLag:
// the shift at which `count` frames of `decoded` from `decodedFrame` differ
// least from the source from `sourceFrame`. Lossy codecs change the shape
// of a wave but not where it lies, and a frame of shift shows clearly on
// the higher of the sine's two frequencies (channel 1); keep maxLag below
// half its period.
int64_t bestLag(const std::vector<double>& decoded, int64_t decodedFrame, const PcmSignal& source,
                int64_t sourceFrame, int64_t count, int64_t maxLag);

// Damage for the bad-input tests.
uint64_t fileSize(const std::filesystem::path& path);
// Cuts the file to its first `bytes` bytes.
void truncateFileTo(const std::filesystem::path& path, uint64_t bytes);
// Overwrites `count` bytes from `offset` (clipped to the file) with seeded noise.
void corruptFileBytes(const std::filesystem::path& path, uint64_t offset, uint64_t count, uint32_t seed = 7);
// A file of seeded random bytes.
void writeRandomBytes(const std::filesystem::path& path, uint64_t bytes, uint32_t seed = 11);
// A copy of the file whose name carries another extension (a file that lies
// about its type); answers the copy's path, beside the source.
std::filesystem::path copyWithExtension(const std::filesystem::path& source, const std::string& extension);

}  // namespace orvalis::test
