#pragma once

#include <alsa/asoundlib.h>

#include <memory>
#include <string>
#include <vector>

namespace orvalis {

// The alsa-lib calls of the driver whose failures matter, behind one virtual
// seam, so that tests can fail any of them without hardware. system() calls
// alsa-lib itself.
class AlsaApi {
 public:
  virtual ~AlsaApi() = default;
  static AlsaApi& system();

  virtual int open(snd_pcm_t** pcm, const char* name, int mode);
  virtual int close(snd_pcm_t* pcm);
  virtual int installHwParams(snd_pcm_t* pcm, snd_pcm_hw_params_t* params);
  virtual int installSwParams(snd_pcm_t* pcm, snd_pcm_sw_params_t* params);
  virtual int prepare(snd_pcm_t* pcm);
  virtual int resume(snd_pcm_t* pcm);
  virtual int drop(snd_pcm_t* pcm);
  virtual snd_pcm_state_t state(snd_pcm_t* pcm);
  virtual snd_pcm_sframes_t writei(snd_pcm_t* pcm, const void* frames, snd_pcm_uframes_t count);
  virtual snd_pcm_sframes_t availUpdate(snd_pcm_t* pcm);
  virtual int wait(snd_pcm_t* pcm, int timeoutMs);
};

// A failed alsa-lib call: its name and negative code. Empty when it succeeded.
struct AlsaError {
  const char* call = nullptr;
  int code = 0;
  explicit operator bool() const { return code < 0; }
  // "snd_pcm_open: Device or resource busy (-16)"
  std::string text() const;
};
// The one check of an alsa-lib result: an error when negative.
inline AlsaError alsaCheck(const char* call, long result) {
  return result < 0 ? AlsaError{call, static_cast<int>(result)} : AlsaError{};
}

// A sample format the driver plays, with its record in the device layer's
// terms: container bytes, valid bits, float, and where the bits sit.
struct AlsaFormat {
  snd_pcm_format_t format;
  uint32_t bytes;
  uint32_t bits;
  bool isFloat;
  bool alignedHigh;  // valid bits at the top of a wider container
};
// S16_LE, S24_3LE, S24_LE (24 low in 32), S32_LE, FLOAT_LE: the formats probed.
const std::vector<AlsaFormat>& alsaPlayableFormats();

// What a PCM accepts, per format, from hw_params probing.
struct AlsaProbe {
  struct Format {
    AlsaFormat format;
    std::vector<unsigned> rates;  // the standard rates it takes, ascending
  };
  std::vector<Format> formats;
  unsigned channels = 0;  // 2 when offered, else the fewest
  snd_pcm_uframes_t periodMin = 0, periodMax = 0;
};

// The standard rates probed: 44.1 to 768 kHz in both families.
const std::vector<unsigned>& alsaStandardRates();

// What a hw_params set-up asks for and what it got.
struct AlsaConfig {
  snd_pcm_format_t format = SND_PCM_FORMAT_S16_LE;
  unsigned rate = 44100;
  unsigned channels = 2;
  snd_pcm_uframes_t periodFrames = 512;
  unsigned periods = 4;
};

// One open PCM: opened without conversion (no resampling, no channel or
// format plug-in), closed when dropped. Not thread-safe: one owner at a time.
class AlsaPcm final {
 public:
  // Opens the PCM for playback, non-blocking; null with the error.
  static std::unique_ptr<AlsaPcm> open(AlsaApi& api, const std::string& name, AlsaError* error);
  ~AlsaPcm();
  AlsaPcm(const AlsaPcm&) = delete;
  AlsaPcm& operator=(const AlsaPcm&) = delete;

  snd_pcm_t* handle() const { return pcm_; }
  // Whether the PCM's own layer changes the samples (a plug, rate, format,
  // channel-routing, mixing or volume layer): such a PCM is not bit-perfect.
  bool converts() const;
  const std::string& name() const { return name_; }

  // The formats, rates and sizes the PCM offers.
  AlsaProbe probe();

  // One hw_params set-up of format, rate (exact), channels and period size
  // (nearest, buffer periods x period), then the sw_params for period I/O.
  // On success *got holds the period size and count the device chose.
  AlsaError configure(const AlsaConfig& wanted, AlsaConfig* got);

  enum class Recovery { resumed, gone, failed };
  // After a failed write: brings the PCM back by its state (an underrun or
  // a state left behind is prepared again, a suspended device resumed) or
  // says it is gone. underrun is set when the state was one.
  Recovery recover(int error, bool* underrun);

  // Writes frames: waits for room at most timeoutMs per wait. Answers the
  // frames written, or a negative code (which the caller hands to recover).
  snd_pcm_sframes_t write(const uint8_t* frames, snd_pcm_uframes_t count, size_t bytesPerFrame,
                          int timeoutMs);

  AlsaError drop() { return alsaCheck("snd_pcm_drop", api_.drop(pcm_)); }
  snd_pcm_state_t state() { return api_.state(pcm_); }

 private:
  AlsaPcm(AlsaApi& api, snd_pcm_t* pcm, std::string name) : api_(api), pcm_(pcm), name_(std::move(name)) {}

  AlsaApi& api_;
  snd_pcm_t* pcm_;
  std::string name_;
};

}  // namespace orvalis
