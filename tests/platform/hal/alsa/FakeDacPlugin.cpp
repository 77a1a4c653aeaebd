// A fake DAC for the tests, as an alsa-lib I/O plug-in: it accepts only the
// formats and rates its configuration names, consumes frames on its own
// clock as hardware does (optionally K times faster), underruns when it is
// not fed, writes every frame it receives to a file, keeps other processes
// out while it is open, and can be unplugged by creating a file.
//
//   pcm.NAME {
//     type orvalis_fakedac
//     formats "S24_3LE S16_LE"   rates "44100 96000"   channels 2
//     file "/tmp/out.raw"  lock "/tmp/dac.lock"  unplug "/tmp/dac.gone"  speed 8
//   }
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The state of one open PCM. It embeds the snd_pcm_ioplug_t that alsa-lib passes to each callback,
// whose private_data points back here. A descriptor of -1 means not open, so cleanup can run at
// any stage of opening.
struct FakeDac {
  snd_pcm_ioplug_t io{};
  std::vector<unsigned> formats;
  std::vector<unsigned> rates;
  unsigned channels = 2;
  double speed = 1;
  std::string file, lock, unplug;
  int lockFd = -1, outFd = -1, timerFd = -1;
  size_t frameBytes = 0;
  uint64_t written = 0;  // frames received since prepare
  bool running = false;
  timespec started{};
  // Where pointer() wraps its position. It is 0 until prepare() has read it from the software
  // parameters, and 0 means no wrapping.
  snd_pcm_uframes_t boundary = 0;
};

FakeDac* dac(snd_pcm_ioplug_t* io) {
  return static_cast<FakeDac*>(io->private_data);
}

// Looks at the file system on every call, so creating the file takes effect at the next callback
// that asks. With an empty path the device cannot be unplugged.
bool unplugged(FakeDac* d) {
  return !d->unplug.empty() && ::access(d->unplug.c_str(), F_OK) == 0;
}

// Frames the DAC has played since it started.
uint64_t consumed(FakeDac* d) {
  if (!d->running) return 0;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const double seconds =
      double(now.tv_sec - d->started.tv_sec) + 1e-9 * double(now.tv_nsec - d->started.tv_nsec);
  // Worked out from the start time on each call rather than summed up, so rounding does not build
  // up. At 44100 Hz and speed 8, 10 ms give about 3528 frames; a part of a frame does not count.
  return static_cast<uint64_t>(seconds * d->speed * d->io.rate);
}

// Marks the PCM disconnected and returns the error, so a callback can end with "return gone(io)".
int gone(snd_pcm_ioplug_t* io) {
  snd_pcm_ioplug_set_state(io, SND_PCM_STATE_DISCONNECTED);
  return -ENODEV;
}

timespec span(double seconds) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(seconds);
  t.tv_nsec = static_cast<long>((seconds - double(t.tv_sec)) * 1e9);
  // A zero first expiry would disarm a timerfd and a zero interval would make it fire just once,
  // so a span that rounds to nothing becomes one microsecond.
  if (t.tv_sec == 0 && t.tv_nsec == 0) t.tv_nsec = 1000;
  return t;
}

// Ticks once per period, just after each period's last frame was played (as
// a period interrupt does), counted from start.
int armTimer(FakeDac* d) {
  const double period = double(d->io.period_size) / d->io.rate / d->speed;
  itimerspec timer{};
  timer.it_interval = span(period);
  // Only the first tick is 1% late; the rest keep that lag. With 1024 frames at 48000 Hz and speed
  // 1, it comes after 21.55 ms and the others 21.33 ms apart. A tick exactly on the period's end
  // could find one frame too few played, and the writer would sleep a period longer.
  timer.it_value = span(period * 1.01);
  return timerfd_settime(d->timerFd, 0, &timer, nullptr);
}

int start(snd_pcm_ioplug_t* io) {
  FakeDac* d = dac(io);
  if (unplugged(d)) return gone(io);
  clock_gettime(CLOCK_MONOTONIC, &d->started);
  d->running = true;
  // Arms the timer again although prepare() did so, because ticks must now count from the start of
  // playing.
  return armTimer(d) < 0 ? -errno : 0;
}

int stop(snd_pcm_ioplug_t* io) {
  // From here consumed() answers 0, while the count of received frames stays until prepare().
  dac(io)->running = false;
  return 0;
}

snd_pcm_sframes_t pointer(snd_pcm_ioplug_t* io) {
  FakeDac* d = dac(io);
  if (unplugged(d)) return gone(io);
  const uint64_t played = consumed(d);
  if (played > d->written) return -EPIPE;  // ran dry: an underrun
  // The position runs up to the boundary and not the buffer size, as
  // SND_PCM_IOPLUG_FLAG_BOUNDARY_WA announces. Wrapped at the buffer size, a whole buffer played
  // between two calls would look like no progress.
  return static_cast<snd_pcm_sframes_t>(d->boundary ? played % d->boundary : played);
}

snd_pcm_sframes_t transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                           snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  FakeDac* d = dac(io);
  if (unplugged(d)) return gone(io);
  // Interleaved access is the only kind offered, so the first channel's area locates whole frames.
  // Its first and step are in bits: for 16-bit stereo the step is 32, and offset 100 lies 400
  // bytes in.
  const auto* base =
      static_cast<const uint8_t*>(areas[0].addr) + (areas[0].first + offset * areas[0].step) / 8;
  size_t bytes = size * d->frameBytes;
  // write() may take fewer bytes than asked, so the loop goes on with the rest. Without an output
  // file the frames are dropped but still counted below.
  while (bytes > 0 && d->outFd >= 0) {
    const ssize_t n = ::write(d->outFd, base, bytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -EIO;
    }
    base += n;
    bytes -= size_t(n);
  }
  d->written += size;
  return static_cast<snd_pcm_sframes_t>(size);
}

int hwParams(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t*) {
  FakeDac* d = dac(io);
  // The physical width is the space a sample takes in memory: a stereo frame has 6 bytes in
  // S24_3LE and 4 in S16_LE.
  d->frameBytes = size_t(snd_pcm_format_physical_width(io->format) / 8) * io->channels;
  // Parameters can be set more than once while the PCM is open; the file is opened the first time
  // and then kept until closeDac(). O_APPEND leaves what it already holds in place.
  if (d->outFd < 0 && !d->file.empty()) {
    d->outFd = ::open(d->file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (d->outFd < 0) return -errno;
  }
  return 0;
}

int prepare(snd_pcm_ioplug_t* io) {
  FakeDac* d = dac(io);
  if (unplugged(d)) return gone(io);
  d->written = 0;
  d->running = false;
  snd_pcm_sw_params_t* sw;
  snd_pcm_sw_params_alloca(&sw);
  if (snd_pcm_sw_params_current(io->pcm, sw) == 0) snd_pcm_sw_params_get_boundary(sw, &d->boundary);
  // The timer runs before the start too, so a writer that polls while filling the buffer is woken.
  return armTimer(d) < 0 ? -errno : 0;
}

int closeDac(snd_pcm_ioplug_t* io) {
  FakeDac* d = dac(io);
  if (d->outFd >= 0) ::close(d->outFd);
  if (d->timerFd >= 0) ::close(d->timerFd);
  // Closing this descriptor gives up the flock, which lets the next opener in.
  if (d->lockFd >= 0) ::close(d->lockFd);
  // The io structure lives inside d, so it is gone as well after this.
  delete d;
  return 0;
}

int pollDescriptorsCount(snd_pcm_ioplug_t*) {
  return 1;
}

int pollDescriptors(snd_pcm_ioplug_t* io, pollfd* pfd, unsigned space) {
  if (space < 1) return -EINVAL;
  // Callers wait for POLLIN on the timer; pollRevents() turns that into POLLOUT when there is
  // room.
  pfd[0] = {dac(io)->timerFd, POLLIN, 0};
  return 1;
}

int pollRevents(snd_pcm_ioplug_t* io, pollfd* pfd, unsigned, unsigned short* revents) {
  FakeDac* d = dac(io);
  uint64_t ticks;
  // Reading clears the expired ticks, without which poll would return at once again. The
  // descriptor is non-blocking, so the read after the last tick fails and ends the loop.
  while (::read(d->timerFd, &ticks, sizeof ticks) > 0) {
  }
  (void)pfd;
  if (unplugged(d)) {
    gone(io);
    *revents = POLLERR;
    return 0;
  }
  const uint64_t played = consumed(d);
  // Dry: let the writer find the underrun.
  const uint64_t queued = played > d->written ? 0 : d->written - played;
  // With a buffer of 4096 frames, 4096 written and 1024 played, 3072 are queued and 1024 are free,
  // which is enough for a period of 1024.
  const uint64_t room = io->buffer_size > queued ? io->buffer_size - queued : 0;
  *revents = room >= io->period_size || played > d->written ? POLLOUT : 0;
  return 0;
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

const snd_pcm_ioplug_callback_t kCallbacks = [] {
  snd_pcm_ioplug_callback_t c{};
  c.start = start;
  c.stop = stop;
  c.pointer = pointer;
  c.transfer = transfer;
  c.close = closeDac;
  c.hw_params = hwParams;
  c.prepare = prepare;
  c.poll_descriptors_count = pollDescriptorsCount;
  c.poll_descriptors = pollDescriptors;
  c.poll_revents = pollRevents;
  return c;
}();

}  // namespace

// The function alsa-lib calls to open a PCM of this type. Until snd_pcm_ioplug_create() succeeds,
// d is released through fail(); after that it belongs to the PCM and is released through
// closeDac().
extern "C" SND_PCM_PLUGIN_DEFINE_FUNC(orvalis_fakedac) {
  (void)root;
  auto* d = new FakeDac;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id;
    if (snd_config_get_id(n, &id) < 0) continue;
    const std::string key = id;
    if (key == "comment" || key == "type" || key == "hint") continue;
    const char* text = nullptr;
    long number = 0;
    double real = 0;
    if (key == "channels" && snd_config_get_integer(n, &number) == 0) {
      d->channels = static_cast<unsigned>(number);
    } else if (key == "speed" && snd_config_get_integer(n, &number) == 0) {
      // A speed may be written as an integer or a real, and the configuration getters are strict
      // about type, so both are tried.
      d->speed = double(number);
    } else if (key == "speed" && snd_config_get_real(n, &real) == 0) {
      d->speed = real;
    } else if (snd_config_get_string(n, &text) == 0) {
      if (key == "formats") {
        for (const auto& w : words(text)) {
          const snd_pcm_format_t f = snd_pcm_format_value(w.c_str());
          if (f != SND_PCM_FORMAT_UNKNOWN) d->formats.push_back(static_cast<unsigned>(f));
        }
      } else if (key == "rates") {
        for (const auto& w : words(text)) d->rates.push_back(static_cast<unsigned>(std::stoul(w)));
      } else if (key == "file") {
        d->file = text;
      } else if (key == "lock") {
        d->lock = text;
      } else if (key == "unplug") {
        d->unplug = text;
      }
    }
  }
  const auto fail = [&](int error) {
    if (d->lockFd >= 0) ::close(d->lockFd);
    if (d->timerFd >= 0) ::close(d->timerFd);
    delete d;
    return error;
  };
  if (stream != SND_PCM_STREAM_PLAYBACK || d->formats.empty() || d->rates.empty()) return fail(-EINVAL);
  if (unplugged(d)) return fail(-ENODEV);
  if (!d->lock.empty()) {
    // As a hw device's node: one process at a time.
    d->lockFd = ::open(d->lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (d->lockFd < 0) return fail(-errno);
    // The lock belongs to this opening of the file, so a second open within the same process is
    // refused as well.
    if (::flock(d->lockFd, LOCK_EX | LOCK_NB) != 0) return fail(-EBUSY);
  }
  d->timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (d->timerFd < 0) return fail(-errno);

  d->io.version = SND_PCM_IOPLUG_VERSION;
  d->io.name = "Orvalis fake DAC";
  d->io.callback = &kCallbacks;
  d->io.private_data = d;
  d->io.poll_fd = d->timerFd;
  d->io.poll_events = POLLIN;
  // The monotonic flag matches the clock that consumed() reads.
  d->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA | SND_PCM_IOPLUG_FLAG_MONOTONIC;
  int err = snd_pcm_ioplug_create(&d->io, name, stream, mode);
  if (err < 0) return fail(err);
  const unsigned access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
  if ((err = snd_pcm_ioplug_set_param_list(&d->io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(&d->io, SND_PCM_IOPLUG_HW_FORMAT, unsigned(d->formats.size()),
                                           d->formats.data())) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&d->io, SND_PCM_IOPLUG_HW_CHANNELS, d->channels, d->channels)) <
          0 ||
      (err = snd_pcm_ioplug_set_param_list(&d->io, SND_PCM_IOPLUG_HW_RATE, unsigned(d->rates.size()),
                                           d->rates.data())) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&d->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 20)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&d->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&d->io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 128, 1 << 24)) < 0) {
    // Calling fail() here would delete d a second time.
    snd_pcm_ioplug_delete(&d->io);  // closes through closeDac
    return err;
  }
  *pcmp = d->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(orvalis_fakedac);
