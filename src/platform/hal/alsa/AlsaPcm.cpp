/*
 * Opens, probes, sets up and feeds one playback PCM, with the calls that tests may fail passing
 * through a forwarding layer over alsa-lib. A PCM is opened first, then configured, then written
 * to; a negative result of write() goes to recover(), which decides from the PCM's state whether
 * writing can go on. Probing tries the format and rate tables against the hardware's parameter
 * space and installs nothing. The non-blocking open mode shapes the write path, which has to wait
 * for room itself.
 */
#include "platform/hal/alsa/AlsaPcm.h"

#include <cerrno>
#include <thread>

namespace orvalis {

AlsaApi& AlsaApi::system() {
  static AlsaApi api;
  return api;
}

int AlsaApi::open(snd_pcm_t** pcm, const char* name, int mode) {
  return snd_pcm_open(pcm, name, SND_PCM_STREAM_PLAYBACK, mode);
}
int AlsaApi::close(snd_pcm_t* pcm) {
  return snd_pcm_close(pcm);
}
int AlsaApi::installHwParams(snd_pcm_t* pcm, snd_pcm_hw_params_t* params) {
  return snd_pcm_hw_params(pcm, params);
}
int AlsaApi::installSwParams(snd_pcm_t* pcm, snd_pcm_sw_params_t* params) {
  return snd_pcm_sw_params(pcm, params);
}
int AlsaApi::prepare(snd_pcm_t* pcm) {
  return snd_pcm_prepare(pcm);
}
int AlsaApi::resume(snd_pcm_t* pcm) {
  return snd_pcm_resume(pcm);
}
int AlsaApi::drop(snd_pcm_t* pcm) {
  return snd_pcm_drop(pcm);
}
snd_pcm_state_t AlsaApi::state(snd_pcm_t* pcm) {
  return snd_pcm_state(pcm);
}
snd_pcm_sframes_t AlsaApi::writei(snd_pcm_t* pcm, const void* frames, snd_pcm_uframes_t count) {
  return snd_pcm_writei(pcm, frames, count);
}
snd_pcm_sframes_t AlsaApi::availUpdate(snd_pcm_t* pcm) {
  return snd_pcm_avail_update(pcm);
}
int AlsaApi::wait(snd_pcm_t* pcm, int timeoutMs) {
  return snd_pcm_wait(pcm, timeoutMs);
}

std::string AlsaError::text() const {
  if (code >= 0) return {};
  return std::string(call ? call : "alsa") + ": " + snd_strerror(code) + " (" + std::to_string(code) + ")";
}

const std::vector<AlsaFormat>& alsaPlayableFormats() {
  static const std::vector<AlsaFormat> formats{
      {SND_PCM_FORMAT_S16_LE, 2, 16, false, false},  {SND_PCM_FORMAT_S24_3LE, 3, 24, false, false},
      {SND_PCM_FORMAT_S24_LE, 4, 24, false, false},  {SND_PCM_FORMAT_S32_LE, 4, 32, false, false},
      {SND_PCM_FORMAT_FLOAT_LE, 4, 32, true, false},
  };
  return formats;
}

const std::vector<unsigned>& alsaStandardRates() {
  static const std::vector<unsigned> rates{44100,  48000,  88200,  96000,  176400,
                                           192000, 352800, 384000, 705600, 768000};
  return rates;
}

// Non-blocking mode makes a busy device fail here instead of holding up the caller, and makes
// writei answer -EAGAIN on a full buffer, which write() relies on. *error is assigned on success
// too, so an old error does not linger there.
std::unique_ptr<AlsaPcm> AlsaPcm::open(AlsaApi& api, const std::string& name, AlsaError* error) {
  snd_pcm_t* pcm = nullptr;
  // Nothing between the caller and the device may convert.
  const int mode =
      SND_PCM_NONBLOCK | SND_PCM_NO_AUTO_RESAMPLE | SND_PCM_NO_AUTO_CHANNELS | SND_PCM_NO_AUTO_FORMAT;
  const AlsaError e = alsaCheck("snd_pcm_open", api.open(&pcm, name.c_str(), mode));
  if (error) *error = e;
  if (e) return nullptr;
  return std::unique_ptr<AlsaPcm>(new AlsaPcm(api, pcm, name));
}

// Judges by the type of the PCM handle itself. A type not listed, such as plain hw, counts as
// passing samples through, so a new converting type has to be added here.
bool AlsaPcm::converts() const {
  switch (snd_pcm_type(pcm_)) {
    case SND_PCM_TYPE_LINEAR:
    case SND_PCM_TYPE_ALAW:
    case SND_PCM_TYPE_MULAW:
    case SND_PCM_TYPE_ADPCM:
    case SND_PCM_TYPE_RATE:
    case SND_PCM_TYPE_ROUTE:
    case SND_PCM_TYPE_PLUG:
    case SND_PCM_TYPE_MIX:
    case SND_PCM_TYPE_DROUTE:
    case SND_PCM_TYPE_LINEAR_FLOAT:
    case SND_PCM_TYPE_LADSPA:
    case SND_PCM_TYPE_DMIX:
    case SND_PCM_TYPE_SOFTVOL:
    case SND_PCM_TYPE_EXTPLUG:
      return true;
    default:
      return false;
  }
}

AlsaPcm::~AlsaPcm() {
  api_.close(pcm_);
}

// Narrows one parameter space to what holds for all formats, then tries each format on a copy of
// it. When an early step fails the result has no formats, which is how a caller can tell that
// nothing is playable.
AlsaProbe AlsaPcm::probe() {
  AlsaProbe probe;
  snd_pcm_hw_params_t* any;
  snd_pcm_hw_params_t* params;
  snd_pcm_hw_params_alloca(&any);
  snd_pcm_hw_params_alloca(&params);
  if (snd_pcm_hw_params_any(pcm_, any) < 0) return probe;
  if (snd_pcm_hw_params_set_rate_resample(pcm_, any, 0) < 0) return probe;
  if (snd_pcm_hw_params_set_access(pcm_, any, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) return probe;
  unsigned channels = 0;
  // A test leaves the space as it was, so the count chosen here is set again in each copy below. A
  // device fixed at 8 channels fails the test and gets its minimum, 8.
  if (snd_pcm_hw_params_test_channels(pcm_, any, 2) == 0) {
    channels = 2;
  } else if (snd_pcm_hw_params_get_channels_min(any, &channels) < 0) {
    return probe;
  }
  probe.channels = channels;
  for (const AlsaFormat& format : alsaPlayableFormats()) {
    // Setting a format narrows the space for good. Without a fresh copy, S16_LE would rule out the
    // formats tried after it.
    snd_pcm_hw_params_copy(params, any);
    if (snd_pcm_hw_params_set_format(pcm_, params, format.format) < 0) continue;
    if (snd_pcm_hw_params_set_channels(pcm_, params, channels) < 0) continue;
    AlsaProbe::Format entry{format, {}};
    // Direction 0 asks for exactly this rate. The test does not narrow the space, so one rate does
    // not affect the next, and the results keep the ascending order of the table.
    for (unsigned rate : alsaStandardRates())
      if (snd_pcm_hw_params_test_rate(pcm_, params, rate, 0) == 0) entry.rates.push_back(rate);
    if (!entry.rates.empty()) probe.formats.push_back(std::move(entry));
  }
  // These limits come from the space before format and rate are fixed, so a given set-up may allow
  // less; configure() therefore asks for the nearest size.
  int dir = 0;
  snd_pcm_hw_params_get_period_size_min(any, &probe.periodMin, &dir);
  dir = 0;
  snd_pcm_hw_params_get_period_size_max(any, &probe.periodMax, &dir);
  return probe;
}

// Format, channels and rate must match exactly or the set-up fails; period and buffer may be moved
// to the nearest size the device has. Sizes come last, because each earlier choice narrows what
// remains for them. On failure *got is left untouched.
AlsaError AlsaPcm::configure(const AlsaConfig& wanted, AlsaConfig* got) {
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  // A configured PCM takes new hw_params only from the set-up state.
  api_.drop(pcm_);
  if (auto e = alsaCheck("snd_pcm_hw_params_any", snd_pcm_hw_params_any(pcm_, hw))) return e;
  if (auto e =
          alsaCheck("snd_pcm_hw_params_set_rate_resample", snd_pcm_hw_params_set_rate_resample(pcm_, hw, 0)))
    return e;
  if (auto e = alsaCheck("snd_pcm_hw_params_set_access",
                         snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED)))
    return e;
  if (auto e =
          alsaCheck("snd_pcm_hw_params_set_format", snd_pcm_hw_params_set_format(pcm_, hw, wanted.format)))
    return e;
  if (auto e = alsaCheck("snd_pcm_hw_params_set_channels",
                         snd_pcm_hw_params_set_channels(pcm_, hw, wanted.channels)))
    return e;
  if (auto e = alsaCheck("snd_pcm_hw_params_set_rate", snd_pcm_hw_params_set_rate(pcm_, hw, wanted.rate, 0)))
    return e;
  snd_pcm_uframes_t period = wanted.periodFrames;
  int dir = 0;
  if (auto e = alsaCheck("snd_pcm_hw_params_set_period_size_near",
                         snd_pcm_hw_params_set_period_size_near(pcm_, hw, &period, &dir)))
    return e;
  // Built from the period granted, not the one wanted, so the buffer holds whole periods where the
  // device allows it. If 512 was wanted and 480 granted, 4 periods ask for 1920 frames.
  snd_pcm_uframes_t buffer = period * wanted.periods;
  if (auto e = alsaCheck("snd_pcm_hw_params_set_buffer_size_near",
                         snd_pcm_hw_params_set_buffer_size_near(pcm_, hw, &buffer)))
    return e;
  if (auto e = alsaCheck("snd_pcm_hw_params", api_.installHwParams(pcm_, hw))) return e;

  // Software parameters follow the installed hardware set-up, since both thresholds use the final
  // period and buffer sizes.
  snd_pcm_sw_params_t* sw;
  snd_pcm_sw_params_alloca(&sw);
  if (auto e = alsaCheck("snd_pcm_sw_params_current", snd_pcm_sw_params_current(pcm_, sw))) return e;
  // Starts once the buffer is full, wakes once a period has room.
  snd_pcm_sw_params_set_start_threshold(pcm_, sw, buffer);
  snd_pcm_sw_params_set_avail_min(pcm_, sw, period);
  if (auto e = alsaCheck("snd_pcm_sw_params", api_.installSwParams(pcm_, sw))) return e;
  // The count rounds down: a buffer of 2000 frames with periods of 480 is reported as 4.
  if (got) {
    *got = wanted;
    got->periodFrames = period;
    got->periods = period ? static_cast<unsigned>(buffer / period) : 0;
  }
  return {};
}

// The PCM's state decides more than the error code does; only -ENODEV settles the matter at once.
// After resumed the caller may write again, while failed means the PCM could not be brought back
// here.
AlsaPcm::Recovery AlsaPcm::recover(int error, bool* underrun) {
  if (underrun) *underrun = false;
  if (error == -ENODEV) return Recovery::gone;
  switch (api_.state(pcm_)) {
    case SND_PCM_STATE_DISCONNECTED:
      return Recovery::gone;
    case SND_PCM_STATE_XRUN:
      if (underrun) *underrun = true;
      return api_.prepare(pcm_) < 0 ? Recovery::failed : Recovery::resumed;
    case SND_PCM_STATE_SUSPENDED: {
      // The driver answers -EAGAIN while the hardware is still waking. 100 tries with 10 ms
      // between them block the calling thread for about a second at most, and a resume still
      // pending then is treated like a failed one.
      int r = -EAGAIN;
      for (int tries = 0; tries < 100 && r == -EAGAIN; ++tries) {
        r = api_.resume(pcm_);
        if (r == -EAGAIN) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // A device that cannot resume where it stopped starts over.
      if (r < 0 && api_.prepare(pcm_) < 0) return Recovery::failed;
      return Recovery::resumed;
    }
    case SND_PCM_STATE_OPEN:
    case SND_PCM_STATE_SETUP:
      return api_.prepare(pcm_) < 0 ? Recovery::failed : Recovery::resumed;
    case SND_PCM_STATE_PREPARED:
    case SND_PCM_STATE_RUNNING:
    case SND_PCM_STATE_DRAINING:
    case SND_PCM_STATE_PAUSED:
    default:
      // A device that stopped taking frames: start it over from the beginning.
      if (error == -ETIMEDOUT) {
        api_.drop(pcm_);
        return api_.prepare(pcm_) < 0 ? Recovery::failed : Recovery::resumed;
      }
      // The state is already usable here, so these codes are passing conditions and need no call;
      // other codes are not retried.
      return error == -EPIPE || error == -ESTRPIPE || error == -EAGAIN || error == -EINTR ? Recovery::resumed
                                                                                          : Recovery::failed;
  }
}

// Loops until all frames are taken, since writei may accept only some. With 512 frames of 8 bytes
// and 300 accepted, the next call starts at byte 2400 with 212 left. The timeout applies to each
// wait, so the whole call can last longer. An error replaces the count of frames already accepted.
snd_pcm_sframes_t AlsaPcm::write(const uint8_t* frames, snd_pcm_uframes_t count, size_t bytesPerFrame,
                                 int timeoutMs) {
  snd_pcm_uframes_t done = 0;
  while (done < count) {
    const snd_pcm_sframes_t n = api_.writei(pcm_, frames + done * bytesPerFrame, count - done);
    if (n == -EAGAIN) {
      const int r = api_.wait(pcm_, timeoutMs);
      if (r < 0) return r;
      // Zero from wait means time ran out, not success; it becomes an error so that recover()
      // starts the PCM over.
      if (r == 0) return -ETIMEDOUT;
      continue;
    }
    if (n < 0) return n;
    done += static_cast<snd_pcm_uframes_t>(n);
  }
  return static_cast<snd_pcm_sframes_t>(done);
}

}  // namespace orvalis
