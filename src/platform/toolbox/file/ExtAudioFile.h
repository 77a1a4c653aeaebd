#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/AudioStreamBasicDescription.h"
#include "platform/toolbox/file/AudioChannelLayout.h"

namespace orvalis {

// Outcome of a file-reader call. The numeric value is what callers print in
// their log lines; describe() gives the text.
enum class ExtAudioFileStatus : int32_t {
  ok = 0,
  fileNotFound = 1,
  permissionDenied = 2,
  unreadableFile = 3,  // not a container the reader knows, or an I/O error
  noAudioStream = 4,
  unsupportedCodec = 5,
  invalidDataFormat = 6,  // no channels, no sample rate, too many channels
  decoderFailed = 7,
  unsupportedClientFormat = 8,
  unsupportedChannelLayout = 9,
  invalidBuffer = 10,
  readFailed = 11,  // the data could not be decoded
  seekFailed = 12,
  propertyUnavailable = 13,
  outOfMemory = 14,
};

// Any thread. A short English text for the status; never null.
const char* describe(ExtAudioFileStatus status);
constexpr int32_t statusCode(ExtAudioFileStatus status) {
  return static_cast<int32_t>(status);
}

// One client buffer handed to read(): interleaved samples of
// mNumberChannels channels in mDataByteSize bytes at mData.
struct AudioBuffer {
  uint32_t mNumberChannels = 0;
  uint32_t mDataByteSize = 0;
  void* mData = nullptr;
};

// An audio file opened for decoding: any container and codec of
// supportedExtensions(), read as interleaved stereo 64-bit floats (the client
// format) at the file's own rate, with a sample-exact seek.
//
// Every source reaches the client's two channels the same way: stereo passes
// unchanged, mono goes to both channels at full level, more channels are
// downmixed (centres and surrounds at -3 dB, LFE dropped, scaled so that
// the mix cannot exceed full scale). Integer samples are exact: a sample s of
// b bits becomes s / 2^(b-1).
//
// Not thread-safe: one thread at a time uses an instance (it may move between
// threads); the decoders of FLAC and ALAC run two worker threads of their
// own. Nothing is logged here; callers report the status codes.
class ExtAudioFile final {
 public:
  // Any thread. Opens the file at a file-system path (not a URL) and decodes
  // far enough to know its format. On success *file holds the reader.
  static ExtAudioFileStatus open(const std::string& path, std::unique_ptr<ExtAudioFile>* file);

  // Any thread. The file extensions (lower case, without the dot) whose
  // containers and codecs this build of the reader decodes.
  static std::vector<std::string> supportedExtensions();

  ~ExtAudioFile();
  ExtAudioFile(const ExtAudioFile&) = delete;
  ExtAudioFile& operator=(const ExtAudioFile&) = delete;

  // The source's format. Linear PCM reports "lpcm" with its integer or float
  // flags and bits; FLAC reports "flac" with the real bits per sample; Apple
  // Lossless reports "alac" with 0 bits and the source depth in the flags
  // (1: 16, 2: 20, 3: 24, 4: 32 bits); lossy codecs report 0 bits.
  ExtAudioFileStatus fileDataFormat(AudioStreamBasicDescription* format) const;

  // The client format: canonical interleaved stereo doubles at the file's
  // rate is the only one accepted (and the initial one); anything else
  // answers unsupportedClientFormat and changes nothing.
  ExtAudioFileStatus setClientDataFormat(const AudioStreamBasicDescription& format);
  AudioStreamBasicDescription clientDataFormat() const;

  // Frames from the start to the end of the file, as the container declares
  // them; propertyUnavailable when it declares none. MPEG-4 files answer
  // their gapless length (the `iTunSMPB` tag, else the edit list); MPEG
  // audio counts the encoder's padding, which its decoder drops itself.
  ExtAudioFileStatus fileLengthFrames(int64_t* frames) const;
  // Whether that length is counted rather than estimated (from the bit
  // rate, for MPEG audio without a frame count, say); false when there is
  // no length. Read past an estimate to the real end.
  bool fileLengthIsExact() const;

  // The source's layout: the mono or stereo tag, else the speaker bitmap.
  // *size receives the bytes of the record (always sizeof(AudioChannelLayout)).
  ExtAudioFileStatus fileChannelLayout(AudioChannelLayout* layout, uint32_t* size) const;
  // The client layout: only stereo is accepted, as the mapping above is the
  // only one the reader performs.
  ExtAudioFileStatus setClientChannelLayout(const AudioChannelLayout& layout, uint32_t size);

  // Decodes up to *ioFrames frames into one interleaved two-channel buffer
  // large enough for them. *ioFrames receives the frames delivered: fewer at
  // the end of the file, 0 after it. Data that cannot be decoded is skipped,
  // as far as the decoder finds its way again (see takeDamage()); a failure
  // it cannot get past after some frames were delivered is answered by the
  // next call.
  ExtAudioFileStatus read(uint32_t* ioFrames, const AudioBuffer& buffer);

  // Stretches of damaged data that read() and seek() skipped since the last
  // call, and where the first of them lay.
  struct Damage {
    int64_t regions = 0;      // runs of undecodable packets
    int64_t firstFrame = -1;  // index of the frame that would have followed
    int64_t framesLost = 0;   // from the time stamps around them; 0 unknown
  };
  Damage takeDamage();

  // Positions the next read at `frame`, counted from the first frame of the
  // file, exactly. A frame at or past the end leaves nothing to read.
  ExtAudioFileStatus seek(int64_t frame);

  // The index of the frame the next read delivers.
  int64_t tell() const;

 private:
  struct Impl;
  explicit ExtAudioFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvalis
