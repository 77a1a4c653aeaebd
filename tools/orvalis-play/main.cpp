// orvalis-play: plays files through the real player on an output device,
// queueing each next file gaplessly as the library-player side does, and
// reports what the device received. With the simulated device it can capture
// to WAV and proves the output bit-perfect against the decoded sources.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "CaptureCheck.h"
#include "CaptureSink.h"
#include "CoreAudioSupport/AudioDevice.h"
#include "CoreAudioSupport/OutputDeviceRepository.h"
#include "CorePlayer/AudioOutput.h"
#include "CorePlayer/PreoutWorker.h"
#include "CorePlayer/fileio/AudioFileIOStrategy.h"
#include "CorePlayer/fileio/AudioFileIOStrategyRepository.h"
#include "CorePlayer/records/AudioChunk.h"
#include "CorePlayer/records/CorePlayerPreferences.h"
#include "CorePlayer/records/FileURL.h"
#include "CorePlayer/records/TrackContext.h"
#include "DemoAlbum.h"
#include "SourceFormat.h"
#include "app/AppDelegate.h"
#include "app/services/OVLogger.h"
#include "app/services/OrvalisLogger.h"
#include "app/services/OrvalisSettings.h"
#include "app/services/SingletonRepository.h"
#include "dsd/DSDCapabilityProvider.h"
#include "dsd/DSDPreferences.h"
#include "iTunesControl/iTunesSnapshot.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/hal/HalDriver.h"
#include "platform/hal/simulated/SimulatedDriver.h"

namespace orvalis::play {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Kept by hand beside parse(), which matches the option names, and beside run() and
// printVerdict(), which give the exit statuses: a change in those needs one here too.
constexpr const char* kUsage =
    "Usage: orvalis-play [--device UID] [--fallback-device UID] [--capture OUT.wav | --discard]\n"
    "                    [--fast | --speed K] [--comment TEXT] [--set KEY=VALUE]... FILE...\n"
    "       orvalis-play --demo [--fast] [--capture OUT.wav] [--device UID]\n"
    "       orvalis-play --list-devices [--json]\n"
    "\n"
    "Plays the files in order on the output device (the configured one, else the\n"
    "default; the simulated devices when there is no other), each next file queued\n"
    "for gapless playback, and says at the end whether the device received exactly\n"
    "the decoded samples.\n"
    "\n"
    "  --device UID     play on this device (see --list-devices)\n"
    "  --fallback-device UID\n"
    "                   when a file cannot be played on the device (it refused to start or\n"
    "                   was lost), play the files after it on this one; otherwise stop there\n"
    "  --capture FILE   write what the simulated device received to a WAV file\n"
    "  --discard        the simulated device drops what it receives, as hardware would:\n"
    "                   no capture and no check (for measuring the player alone)\n"
    "  --speed K        run the process clock K times faster (simulated devices)\n"
    "  --fast           the same with K = 8\n"
    "  --comment TEXT   per-track options for every file, as keywords of a track comment:\n"
    "                   invertpolarity, monophonic, donotupsample, 'volume: -3.5db'\n"
    "  --set KEY=VALUE  a setting for this run only, e.g. --set _SRCStrategy=\"SoX 14.3.2 VHQ Linear\"\n"
    "                   --set _ForcedUpsampling=1; VALUE is JSON when it parses, else a string\n"
    "  --demo           make a short album (two formats and rates, one gapless join) and play it\n"
    "  --list-devices   the devices with their streams, formats and rates; --json for JSON\n"
    "\n"
    "Exit status: 0 all played (bit-perfect where checked), 1 a file could not be\n"
    "played or the capture written, 2 bad arguments, 3 the device did not receive\n"
    "the decoded samples, 4 it received every one but ran out of audio inside the\n"
    "tracks (dropouts of silence), 128+N stopped by signal N (SIGINT, SIGTERM, SIGHUP).\n";

// The clock speed --fast picks: the player sustains twice this on two busy
// cores with the default chain buffers, capture and check included.
constexpr double kFastSpeed = 8.0;

// What the command line asked for, before any device is known. The optionals tell an option that
// was not given from one given an empty value. `sets` keeps the order of the command line, and
// run() applies the settings in that order.
struct Options {
  bool listDevices = false;
  bool json = false;
  bool demo = false;
  std::optional<std::string> device;
  std::optional<std::string> fallbackDevice;
  std::optional<std::string> comment;
  std::optional<std::filesystem::path> capture;
  bool discard = false;
  double speed = 1.0;
  std::vector<std::pair<std::string, Json>> sets;
  std::vector<std::string> files;
};

// Does not return, so callers need no fallback path after it. run() may also call it, but only
// before the application object exists; later failures have to leave through run()'s `quit`.
[[noreturn]] void usageError(const std::string& message) {
  std::fprintf(stderr, "orvalis-play: %s (see orvalis-play --help)\n", message.c_str());
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  // Takes the next argument and moves the loop's index past it, so that it is not read again as an
  // option or a file. The argument is taken whatever it looks like: "--device --fast" makes
  // "--fast" the UID.
  const auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) usageError(std::string(argv[i]) + " needs a value");
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--list-devices") {
      o.listDevices = true;
    } else if (arg == "--json") {
      o.json = true;
    } else if (arg == "--demo") {
      o.demo = true;
    } else if (arg == "--device") {
      o.device = value(i);
    } else if (arg == "--fallback-device") {
      o.fallbackDevice = value(i);
    } else if (arg == "--comment") {
      o.comment = value(i);
    } else if (arg == "--capture") {
      o.capture = value(i);
    } else if (arg == "--discard") {
      o.discard = true;
    } else if (arg == "--fast") {
      o.speed = kFastSpeed;
    } else if (arg == "--speed" || arg.starts_with("--speed=")) {
      const std::string text = arg == "--speed" ? value(i) : std::string(arg.substr(8));
      char* end = nullptr;
      o.speed = std::strtod(text.c_str(), &end);
      // The end pointer rejects text without a number and text after one, such as "8x". Writing
      // the test as !(speed > 0) also catches NaN, for which every comparison is false, and the
      // upper bound catches infinity.
      if (end == text.c_str() || *end != '\0' || !(o.speed > 0) || o.speed > 4096)
        usageError("--speed takes a number above 0 and at most 4096, not '" + text + "'");
    } else if (arg == "--set") {
      const std::string text = value(i);
      // Only the first '=' separates, so the value may contain more of them; an empty key is
      // refused, an empty value is not.
      const auto eq = text.find('=');
      if (eq == std::string::npos || eq == 0) usageError("--set takes KEY=VALUE, not '" + text + "'");
      const std::string raw = text.substr(eq + 1);
      // Parsing without exceptions: text that is not JSON comes back discarded and is kept as a
      // plain string. So 1 becomes a number, true a boolean and SoX a string; a string "1" has to
      // be passed with its JSON quotes.
      Json parsed = Json::parse(raw, nullptr, false);
      o.sets.emplace_back(text.substr(0, eq), parsed.is_discarded() ? Json(raw) : parsed);
    } else if (arg.starts_with("-") && arg.size() > 1) {
      usageError("unknown option '" + std::string(arg) + "'");
    } else {
      o.files.emplace_back(arg);
    }
  }
  // Combinations are checked after the loop because the options may come in any order. Whether an
  // option suits the device driver cannot be known yet; run() checks that.
  if (o.json && !o.listDevices) usageError("--json goes with --list-devices");
  if (!o.listDevices && !o.demo && o.files.empty()) usageError("no file to play");
  if (o.demo && !o.files.empty()) usageError("--demo plays its own files");
  if (o.discard && o.capture) usageError("--discard and --capture exclude each other");
  return o;
}

std::string rateText(double rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%g kHz", rate / 1000.0);
  return text;
}

std::string formatText(const AudioStreamBasicDescription& f) {
  std::string kind = (f.mFormatFlags & kAudioFormatFlagIsFloat) ? "float" : "integer";
  if (f.mFormatFlags & kAudioFormatFlagIsNonMixable) kind += ", integer mode";
  // The bits each sample occupies in a frame, as opposed to those it uses: 8 bytes per stereo
  // frame give 8 * 8 / 2 = 32, so a 24-bit format reads "24-bit in 32". Without channels it is 0,
  // which avoids the division by zero.
  const uint32_t container = f.mChannelsPerFrame ? 8 * f.mBytesPerFrame / f.mChannelsPerFrame : 0;
  std::string bits = std::to_string(f.mBitsPerChannel) + "-bit";
  if (container != f.mBitsPerChannel) bits += " in " + std::to_string(container);
  return rateText(f.mSampleRate) + ", " + bits + " " + kind;
}

// Gathers every device into one JSON array in either mode, and prints the array only at the end so
// that the output is a single document; the plain listing is printed device by device on the way.
// Returns 1 without a locator, 0 otherwise, even for an empty list.
int listDevices(bool json) {
  const auto locator = OutputDeviceRepository::instance().configuredLocator();
  if (!locator) {
    std::fprintf(stderr, "orvalis-play: no output device locator\n");
    return 1;
  }
  // May be null, in which case no device is marked as the default.
  const auto fallback = locator->defaultDevice();
  Json all = Json::array();
  for (const auto& device : locator->allDevices()) {
    Json formats = Json::array();
    for (const auto& f : device->allFormats()) {
      formats.push_back({{"bits", f.fmt.mBitsPerChannel},
                         {"bytesPerFrame", f.fmt.mBytesPerFrame},
                         {"channels", f.fmt.mChannelsPerFrame},
                         {"float", f.isFloat()},
                         {"integerMode", (f.fmt.mFormatFlags & kAudioFormatFlagIsNonMixable) != 0},
                         {"sampleRate", f.fmt.mSampleRate},
                         {"minSampleRate", f.minSampleRate},
                         {"maxSampleRate", f.maxSampleRate}});
    }
    all.push_back({{"uid", device->uid()},
                   {"modelUid", device->modelUid()},
                   {"name", device->name()},
                   {"isDefault", fallback && fallback->uid() == device->uid()},
                   {"sampleRates", device->supportedSampleRates()},
                   {"formats", formats}});
    if (!json) {
      const auto audio = std::dynamic_pointer_cast<AudioDevice>(device);
      std::printf("%s%s\n", audio ? audio->description().c_str() : device->name().c_str(),
                  fallback && fallback->uid() == device->uid() ? "(default device)\n" : "");
    }
  }
  if (json) std::printf("%s\n", all.dump(2).c_str());
  return 0;
}

// One file through the whole run. probe() fills in the source's properties and perhaps the
// samples, Session then records how the track was started, what was done to its samples and why it
// failed, and run() reads all of it for the final check.
struct Track {
  std::string path;
  std::shared_ptr<SimpleTrackContext> context;
  int64_t fileRate = 0;
  uint32_t fileBits = 0;
  uint32_t fileChannels = 0;
  bool fileFloat = false;
  bool dsd = false;
  bool kept = false;  // decoded holds the whole file
  DecodedTrack decoded;
  // What the player, the reader and the device do to the samples; empty
  // for nothing. The bit-perfect check applies only without it.
  std::vector<std::string> processing;
  // Why this file was not played; empty when it was (or was not reached).
  std::string failure;
  // A bit depth of 0 from the reader stands for a lossy source, except with DSD, which is told
  // apart by its own flag.
  bool lossy() const { return fileBits == 0 && !dsd; }
};

std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& p : parts) text += (text.empty() ? "" : ", ") + p;
  return text;
}

// Why a path cannot be played as a file, as the system gives it; empty when
// it is a regular file that can be opened for reading.
std::string fileProblem(const std::string& path) {
  struct stat st {};
  // The type is looked at before anything is opened, because opening a FIFO for reading can wait
  // for a writer without end. stat follows symbolic links, so a link to a regular file passes.
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return "is a directory";
  if (S_ISFIFO(st.st_mode)) return "is a FIFO, not a file";
  if (S_ISSOCK(st.st_mode)) return "is a socket, not a file";
  if (!S_ISREG(st.st_mode)) return "is a device, not a file";
  // Opening is the real test of the read permission. O_NONBLOCK keeps it from waiting should the
  // path have become a FIFO since the stat.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  return {};
}

// Why the capture cannot go to `path`; empty when it can be created there.
// Checked before playing, so that nothing is played for a capture that
// cannot be written, and the capture never opens a FIFO or a device.
std::string captureProblem(const std::filesystem::path& path) {
  struct stat st {};
  // An existing file only has to be regular and writable. Access is asked for without opening, so
  // its old content is untouched if the run stops before playing.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return "is a directory";
    if (!S_ISREG(st.st_mode)) return "exists and is not a regular file";
    if (::access(path.c_str(), W_OK) != 0) return std::strerror(errno);
    return {};
  }
  // Only a missing file may go on to the directory check; other errors, such as a path component
  // that is no directory, are reported as they are.
  if (errno != ENOENT) return std::strerror(errno);
  // A bare name like "out.wav" has no parent path and goes into the current directory. Creating an
  // entry takes both write and search permission on the directory, hence W_OK | X_OK below.
  const auto parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (::access(parent.c_str(), W_OK | X_OK) != 0) return parent.string() + ": " + std::strerror(errno);
  return {};
}

// The DSD capability of a device's model, as the player asks it.
std::shared_ptr<DSDCapability> dsdCapabilityOf(const OutputDevice& device) {
  // Null without a provider; probe() then asks for a reader with no DSD capability.
  const auto provider = SingletonRepository::instance().instanceForClass<DSDCapabilityProvider>();
  return provider ? provider->dsdCapabilityForModelUID(device.modelUid()) : nullptr;
}

// Decodes a file with the reader the player uses on that device; false when
// no reader can open it. Keeps the samples only when `keep`.
bool probe(Track& track, const std::shared_ptr<DSDCapability>& dsd, bool keep) {
  // Picks the reader from the track's context and the device's DSD capability, copies its
  // properties, and decodes only when asked. A file that is not kept still gets its rate and
  // depth, which announce() prints and judges by.
  auto& readers = AudioFileIOStrategyRepository::instance();
  const auto reader = readers.strategyForTrackContext(track.context, dsd);
  if (!reader) return false;
  track.fileRate = reader->sampleRate();
  track.fileBits = reader->bitDepth();
  track.dsd = reader->dsd();
  track.decoded.dop = track.dsd;
  track.decoded.name = std::filesystem::path(track.path).filename().string();
  track.decoded.sampleRate = track.fileRate;
  track.kept = keep;
  if (keep) {
    // The samples are copied out before dispose(), since the chunk's buffer must not be used after
    // it. samples() counts per channel, so the range is twice as many doubles. A null chunk ends
    // the loop as well as eof().
    while (auto chunk = reader->readChunk()) {
      track.decoded.samples.insert(track.decoded.samples.end(), chunk->buffer(),
                                   chunk->buffer() + chunk->samples() * 2);
      chunk->dispose();
      if (reader->eof()) break;
    }
  }
  reader->close();
  // The source's own channels and sample type, which the reader maps to
  // the chain's stereo doubles.
  if (!track.dsd) {
    // When the source format cannot be read, the channel count stays 0 and the float flag false,
    // so announce() mentions neither a downmix nor a float source.
    if (const auto source = sourceFormatOf(track.path)) {
      track.fileChannels = source->channels;
      track.fileFloat = source->isFloat;
    }
  }
  return true;
}

// Follows the player: queues the next file when it may, starts the next
// one when a queue was refused, prints a line per track and progress.
class Session final : public PlayerControlDelegate {
 public:
  // `fallback`, when set, moves playback to another device after a failure
  // and answers whether it did.
  Session(AudioOutput& player, std::vector<Track>& tracks, std::function<bool()> fallback)
      : player_(player), tracks_(tracks), fallback_(std::move(fallback)) {}

  // Needs at least one track, which run() makes sure of. run() posts this call to the main loop
  // instead of making it directly, so that even a run that ends at once calls stop() while the
  // loop is running.
  void begin() {
    playIndex(0);
    scheduleProgress();
  }
  bool finished() const { return finished_; }
  // Files that could not be played, and those never tried after one.
  size_t failedTracks() const { return failed_; }
  size_t unplayedTracks() const { return unplayed_; }
  // Device cycles that played silence while audio was due, over all starts.
  uint64_t underrunCycles() {
    // Reading the total first adds what the worker has counted since the last look, which is why
    // this getter is not const.
    noteUnderruns();
    return underrunCycles_;
  }

  // Moves on only when the track after the current one was really queued. Setting `joined` here
  // matters later: compareCapture then allows no uncounted silence before that track.
  void playerControlDidSwitchTrack(AudioOutput&) override {
    // The output moved on to the queued track without stopping.
    if (queued_ == current_ + 1 && queued_ < tracks_.size()) {
      endProgressLine();
      ++current_;
      tracks_[current_].decoded.joined = true;
      announce(current_, "joined gaplessly");
    }
  }
  // Leaves when there is no next track or it has been queued already, so repeated requests queue a
  // file once. The index is stored before the call, and the switch callback compares against it.
  void playerControlCanQueueTrack(AudioOutput& player) override {
    const size_t next = current_ + 1;
    if (next >= tracks_.size() || queued_ == next) return;
    queued_ = next;
    player.queueFile(tracks_[next].context);
  }
  // Playback stopped with the current track done. If another follows, it was not joined, so it
  // gets a fresh start and the check accepts the silence before it. After the last one the session
  // ends.
  void playerControlDidFinishPlaying(AudioOutput&) override {
    // Before the next start clears the worker's count.
    noteUnderruns();
    endProgressLine();
    const size_t next = current_ + 1;
    if (next < tracks_.size()) {
      tracks_[next].decoded.joined = false;
      playIndex(next);
      return;
    }
    finish();
  }
  void playerControlDidFailPlaying(AudioOutput&, const std::string& reason) override {
    // A failure reported after the session has ended must not count a second time.
    if (finished_) return;
    noteUnderruns();
    endProgressLine();
    Track& failed = tracks_[current_];
    failed.failure = reason.empty() ? "the player stopped" : reason;
    ++failed_;
    std::fprintf(stderr, "orvalis-play: %s: could not be played: %s\n", failed.path.c_str(),
                 failed.failure.c_str());
    // Only the current file counts as failed. Without a usable fallback the rest is given up: with
    // 5 tracks and a failure at index 1, `next` is 2 and 3 files stay unplayed. A failure on the
    // last track leaves 0 and needs no fallback.
    const size_t next = current_ + 1;
    if (next < tracks_.size() && fallback_) {
      // Not from inside the player's own call.
      RunLoop::main().post([this, next] {
        // The fallback answers true once at most, so a failure on the second device lands in the
        // else branch and ends the run.
        if (fallback_()) {
          tracks_[next].decoded.joined = false;
          playIndex(next);
        } else {
          unplayed_ = tracks_.size() - next;
          finish();
        }
      });
      return;
    }
    unplayed_ = tracks_.size() - next;
    if (unplayed_ > 0)
      std::fprintf(stderr,
                   "orvalis-play: %zu file(s) after it not played (--fallback-device plays them elsewhere)\n",
                   unplayed_);
    finish();
  }

 private:
  // The flag goes first: it keeps the pending progress timer from scheduling itself again and
  // makes later failure reports return early. Stopping the loop lets run() continue with its
  // reports.
  void finish() {
    finished_ = true;
    RunLoop::main().stop();
  }

  // Adds what the worker's counter gained since the last reading. Readings of 3 and then 5 add 3
  // and 2; after a restart, with seenUnderruns_ back at 0, a reading of 1 adds 1. It has to run
  // before each start, or the cycles counted since the last reading are lost, and the counter must
  // not fall in between, since the difference is unsigned.
  void noteUnderruns() {
    const uint64_t now = PreoutWorker::instance().underruns();
    underrunCycles_ += now - seenUnderruns_;
    seenUnderruns_ = now;
  }

  void playIndex(size_t index) {
    // Set before playFile, so that a callback made during that call refers to the track being
    // started.
    current_ = index;
    player_.playFile(tracks_[index].context);
    // The start counts anew.
    seenUnderruns_ = 0;
    announce(index, "started");
  }

  // Prints the track's line and, more importantly, settles t.processing, which decides at the end
  // whether the bit-perfect check applies. It runs after the start or the switch, because it asks
  // the player for the device and the processing in use at that moment.
  void announce(size_t index, const char* how) {
    Track& t = tracks_[index];
    const auto device = player_.device();
    std::string deviceText = "-";
    std::vector<std::string> notes;
    std::vector<std::string> processing;
    if (t.fileChannels > 2)
      processing.push_back("downmixed from " + std::to_string(t.fileChannels) + " channels");
    // What the player says it does: the chain's filters, the worker's
    // volume and conversion.
    for (auto& step : player_.processingDescription()) processing.push_back(std::move(step));
    if (device) {
      const auto physical = device->physicalFormat().fmt;
      const auto written = device->virtualFormat().fmt;
      deviceText = formatText(physical) + " on \"" + device->name() + "\"";
      if (t.dsd) {
        notes.push_back("DSD sent as DoP");
      } else {
        // A mixable stream takes floats and the device's mixer rounds them
        // to its bits; otherwise the worker's conversion writes the words.
        // Either alters the samples where the file holds values the words
        // cannot: a float, deeper or lossy source, or computed ones.
        const bool mixer = written.mFormatFlags != physical.mFormatFlags ||
                           written.mBitsPerChannel != physical.mBitsPerChannel;
        // Taken before this block adds an entry of its own, so it tells only whether earlier steps
        // changed the samples.
        const bool computed = !processing.empty();
        // With the samples in memory the count is exact: a 24-bit file whose low 8 bits are all
        // zero fits a 16-bit device and gives 0. Without them the file's type and depth have to
        // do, and the same file counts as altered.
        const int64_t off = t.kept ? samplesNotHeldBy(physical, t.decoded) : 0;
        const bool deeper = t.fileFloat || t.lossy() || t.fileBits > physical.mBitsPerChannel;
        const bool altered = off > 0 || (!t.kept && deeper);
        const std::string bits = std::to_string(physical.mBitsPerChannel) + "-bit";
        const std::string why = t.lossy() ? " (a lossy source)"
                                : off > 0 ? " (" + std::to_string(off) + " sample(s) of the file do not fit)"
                                          : "";
        // Values computed by the chain get rounded whatever the file held, so the reason found in
        // the file is left out then. A 16-bit file on a 24-bit device with no other step adds
        // nothing here and stays eligible for the check.
        if (mixer && (computed || altered))
          processing.push_back("rounded to " + bits + " by the device's mixer" + (computed ? "" : why));
        else if (!mixer && !computed && altered)
          processing.push_back("converted to " + bits + why);
      }
    }
    t.processing = processing;
    std::string fileText;
    if (t.dsd) {
      fileText = "DSD as DoP at " + rateText(double(t.fileRate));
    } else {
      fileText = rateText(double(t.fileRate)) + ", " +
                 (t.fileBits ? std::to_string(t.fileBits) + "-bit" + (t.fileFloat ? " float" : "") : "lossy");
      if (t.fileChannels > 2) fileText += ", " + std::to_string(t.fileChannels) + " channels";
    }
    // Notes are shown beside the processing but not stored with it: sending DSD as DoP does not
    // rule out the check.
    std::string processingText = processing.empty() ? "none" : joined(processing);
    if (!notes.empty()) processingText += " (" + joined(notes) + ")";
    std::printf("[%zu/%zu] %s (%s)\n      file: %s | device: %s | processing: %s\n", index + 1,
                tracks_.size(), t.decoded.name.c_str(), how, fileText.c_str(), deviceText.c_str(),
                processingText.c_str());
    std::fflush(stdout);
  }

  void scheduleProgress() {
    // Runs once per second of the process clock, so at --fast about eight times per real second.
    // Each round schedules the next until finished_ is set. The callback holds a bare `this`, so
    // the session has to outlive the loop that runs it.
    RunLoop::main().postAfter(std::chrono::duration_cast<ProcessClock::duration>(1s), [this] {
      if (finished_) return;
      noteUnderruns();
      if (player_.isPlaying()) {
        const double pos = player_.trackPosition();
        const double left = player_.remainingTime();
        // On a terminal the carriage return redraws one line in place; in a pipe or a file each
        // report is a line of its own.
        std::printf("%s      %6.1f s of %6.1f s", isatty(STDOUT_FILENO) ? "\r" : "", pos, pos + left);
        std::printf("%s", isatty(STDOUT_FILENO) ? "" : "\n");
        std::fflush(stdout);
        progressShown_ = true;
      }
      scheduleProgress();
    });
  }
  // Called before other output, so that it does not continue on the redrawn progress line.
  // Elsewhere than on a terminal that line has already been ended.
  void endProgressLine() {
    if (progressShown_ && isatty(STDOUT_FILENO)) std::printf("\n");
    progressShown_ = false;
  }

  // The player and the tracks are borrowed: both must outlive the session, and the vector must
  // keep its size, as indices into it are held across callbacks.
  AudioOutput& player_;
  std::vector<Track>& tracks_;
  std::function<bool()> fallback_;
  size_t current_ = 0;
  // 0 means nothing has been queued, since the first track is always started and never queued.
  size_t queued_ = 0;
  bool finished_ = false;
  bool progressShown_ = false;
  size_t failed_ = 0, unplayed_ = 0;
  // The total over all starts, and the worker's count at the last reading.
  uint64_t underrunCycles_ = 0, seenUnderruns_ = 0;
};

// The stop signals, taken by one thread with sigwait so that none
// interrupts the audio threads: the first stops the run on the main thread
// (the player stops, the capture's header is finished), a second one ends
// the process at once.
std::atomic<int> stopSignal{0};

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Before any other thread exists, so that all of them inherit the mask.
void takeStopSignals() {
  // Static because the detached thread goes on using it after this function has returned.
  static const sigset_t set = stopSignals();
  // sigwait needs the signals blocked in every thread; in a thread that left them open, the
  // default action would end the process before the capture is finished.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([] {
    for (;;) {
      int received = 0;
      if (sigwait(&set, &received) != 0) continue;
      int none = 0;
      // Only the first signal finds 0 and stores its number. A later one ends the process here,
      // without destructors or flushing, with a status such as 130 for SIGINT.
      if (!stopSignal.compare_exchange_strong(none, received)) _exit(128 + received);
      // Posted rather than called here, so that the stop happens on the loop's own thread. While
      // run() is still decoding files the loop is not running, which is why it also looks at
      // stopSignal itself.
      RunLoop::main().post([] { RunLoop::main().stop(); });
    }
  }).detach();
}

const char* signalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

// Warns of --set values the system will not read as meant: a key it does
// not read, or a value of another type than the key's default.
void warnAboutSets(const Options& options, const OrvalisSettings& settings) {
  // This only warns; the values have been stored by now and stay in force.
  const auto& defaults = settings.registeredDefaults();
  // Read without a registered default.
  const std::string_view unregistered[] = {CorePlayerPreferences::kOutputDeviceUIDKey,
                                           OrvalisSettings::kAnalyticsIdKey,
                                           DSDPreferences::kDSDDeviceCapabilitiesKey};
  // The order matters: whole numbers are numbers too, so they are tested first.
  const auto kind = [](const Json& v) -> std::string {
    if (v.is_boolean()) return "boolean";
    if (v.is_number_integer()) return "whole number";
    if (v.is_number()) return "number";
    if (v.is_string()) return "string";
    if (v.is_array()) return "array";
    if (v.is_object()) return "object";
    return "null";
  };
  // The store reads booleans and numbers as each other.
  const auto numeric = [](const Json& v) { return v.is_boolean() || v.is_number(); };
  for (const auto& [key, value] : options.sets) {
    const auto it = defaults.find(key);
    if (it == defaults.end()) {
      if (std::find(std::begin(unregistered), std::end(unregistered), key) == std::end(unregistered))
        std::fprintf(stderr, "orvalis-play: warning: --set %s: the system reads no setting of that name\n",
                     key.c_str());
      continue;
    }
    const Json& fallback = *it;
    std::string problem;
    // A boolean against a number passes, so 1 for a boolean setting gives no warning. A string
    // against a number differs in the first test, an array against a string in the second.
    if (numeric(value) != numeric(fallback) || (!numeric(value) && value.type() != fallback.type())) {
      problem = "is a " + kind(value) + ", the setting takes a " + kind(fallback);
    } else if (fallback.is_number_integer() && value.is_number_float() &&
               value.get<double>() != std::trunc(value.get<double>())) {
      // 2.0 passes for a whole-number setting, 2.5 is reported.
      problem = "has a fraction, the setting takes a whole number";
    }
    if (!problem.empty())
      std::fprintf(stderr, "orvalis-play: warning: --set %s: %s %s (default %s)\n", key.c_str(),
                   value.dump().c_str(), problem.c_str(), fallback.dump().c_str());
  }
}

// Runs in a fixed order: settings, then the driver they choose, the clock, the application, the
// device, the decoding of all files, the capture, playback and finally the reports. Until the
// application has been launched a plain return will do; after that each exit goes through `quit`.
int run(Options options) {
  auto& mainLoop = RunLoop::main();
  mainLoop.runPending();  // this thread is the main thread

  // The run's settings first: "_Driver" and "_AlsaPCMs" choose the devices.
  auto& store = UserDefaults::standard();
  const std::string prefix = OrvalisSettings::kApplicationName;
  for (const auto& [key, value] : options.sets) store.setVolatileObject(value, prefix + key);

  // Null on real hardware. This pointer decides about the speed, the capture and the check, all of
  // which exist for the simulated devices only.
  const auto simulated = std::dynamic_pointer_cast<SimulatedDriver>(HardwareServer::driver());
  if (const auto problem = HardwareServer::defaultDriverProblem(); !problem.empty())
    std::fprintf(stderr, "orvalis-play: %s\n", problem.c_str());
  if (options.speed != 1.0 && !simulated) usageError("--speed and --fast need the simulated devices");
  if (options.capture && !simulated) usageError("--capture needs the simulated devices");
  if (options.discard && !simulated) usageError("--discard needs the simulated devices");
  if (options.capture) {
    if (const auto problem = captureProblem(*options.capture); !problem.empty()) {
      std::fprintf(stderr, "orvalis-play: --capture %s: %s\n", options.capture->c_str(), problem.c_str());
      return 2;
    }
  }
  // Set before the application starts and any timer is posted, so that the whole run uses one
  // speed.
  ProcessClock::setSpeed(options.speed);

  std::filesystem::path demoFolder;
  if (options.demo) {
    std::string error;
    // The process id in the name keeps two demo runs at the same time from sharing, and removing,
    // one folder.
    const auto folder =
        std::filesystem::temp_directory_path() / ("orvalis-demo-" + std::to_string(::getpid()));
    for (const auto& f : writeDemoAlbum(folder, &error)) options.files.push_back(f.string());
    if (options.files.empty()) {
      std::fprintf(stderr, "orvalis-play: %s\n", error.c_str());
      return 1;
    }
    if (!options.device) options.device = "orvalis-sim-dac";
    std::printf("demo album in %s\n", folder.string().c_str());
    // Filled in only once the album is complete. RemoveFolder does nothing for an empty path,
    // which covers ordinary runs.
    demoFolder = folder;
  }
  // The generated album goes when the run ends.
  struct RemoveFolder {
    // A reference, so it sees the path assigned above. The guard is declared after demoFolder and
    // therefore destroyed before it, and the application, declared later still, is gone before the
    // files are removed.
    const std::filesystem::path& path;
    ~RemoveFolder() {
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
  } removeDemo{demoFolder};

  if (options.device)
    store.setVolatileObject(*options.device,
                            prefix + std::string(CorePlayerPreferences::kOutputDeviceUIDKey));

  // This tool plays its own files: the library player is not followed.
  PluginManager plugins(PluginManager::playbackPlugins());
  AppDelegate app(store, plugins, OrvalisSettings::kApplicationName);
  app.applicationDidFinishLaunching();
  if (const auto& logger = app.logger()) {
    if (logger->droppedLines() > 0)
      std::fprintf(stderr, "orvalis-play: the log file %s cannot be written: log lines are dropped from it\n",
                   logger->path().c_str());
    logger->setFailureReporter(
        [](const std::string& text) { std::fprintf(stderr, "orvalis-play: %s\n", text.c_str()); });
  }
  // The common way out after the launch: it ends the application first and only then takes the
  // failure reporter away, so that log failures during the shutdown are still printed.
  const auto quit = [&](int code) {
    app.applicationWillTerminate();
    if (const auto& logger = app.logger()) logger->setFailureReporter(nullptr);
    return code;
  };
  if (app.settings()) warnAboutSets(options, *app.settings());
  if (options.listDevices) {
    if (const std::string note = HardwareServer::defaultDriverNote(); !note.empty())
      std::fprintf(stderr, "orvalis-play: %s\n", note.c_str());
    if (!OutputDeviceRepository::instance().configuredLocator()) {
      std::fprintf(stderr, "orvalis-play: %s\n",
                   OutputDeviceRepository::instance().noDeviceReason(false).c_str());
      return quit(1);
    }
    return quit(listDevices(options.json));
  }

  auto& repository = OutputDeviceRepository::instance();
  // A --device value has been stored as the configured UID above, so the configured device is the
  // one to ask for; without the option the repository chooses.
  const auto device = options.device ? repository.configuredDevice() : repository.currentDevice();
  if (!device) {
    std::fprintf(stderr, "orvalis-play: no output device: %s%s\n",
                 repository.noDeviceReason(options.device.has_value()).c_str(),
                 options.device ? " (see --list-devices)" : "");
    return quit(2);
  }
  if (options.fallbackDevice) {
    // Looked up before playing, so that a mistyped UID is found at once and not after the first
    // failure. The device itself is looked up again when needed, as it may be gone by then.
    const auto locator = repository.configuredLocator();
    if (!locator || !locator->deviceForUID(*options.fallbackDevice)) {
      std::fprintf(
          stderr,
          "orvalis-play: --fallback-device: no output device has the UID \"%s\" (see --list-devices)\n",
          options.fallbackDevice->c_str());
      return quit(2);
    }
  }

  int status = 0;
  std::vector<Track> tracks;
  // 50,331,648 frames of two doubles, about 805 MB or 19 minutes at 44.1 kHz. The limit is tested
  // before each file, so the file that crosses it is still kept whole; the total is tested again
  // before the comparison.
  constexpr int64_t kCheckLimitFrames = int64_t(48) << 20;  // the comparison keeps samples in memory
  int64_t keptFrames = 0;
  const auto dsdCapability = dsdCapabilityOf(*device);
  for (const auto& file : options.files) {
    // Decoding can take long and the main loop is not running yet, so a stop signal has to be
    // looked for between files.
    if (const int signal = stopSignal.load()) return quit(128 + signal);
    Track t;
    t.path = std::filesystem::absolute(file).string();
    if (const auto problem = fileProblem(t.path); !problem.empty()) {
      std::fprintf(stderr, "orvalis-play: %s: %s\n", file.c_str(), problem.c_str());
      // An unreadable file costs the run its status of 0 but does not keep the others from being
      // played.
      status = 1;
      continue;
    }
    // The library player's own rules for a track comment's keywords.
    t.context = iTunesSnapshot::trackContextFromURL(fileURLFromPath(t.path), options.comment, 0, 0, 0);
    if (!AudioFileIOStrategyRepository::instance().isSupported(t.context->url()) ||
        !probe(t, dsdCapability, simulated && !options.discard && keptFrames < kCheckLimitFrames)) {
      std::fprintf(stderr, "orvalis-play: %s: not a file the player can read\n", file.c_str());
      status = 1;
      continue;
    }
    // Adds 0 for a file whose samples were not kept.
    keptFrames += t.decoded.frames();
    tracks.push_back(std::move(t));
  }
  if (tracks.empty()) return quit(status == 0 ? 2 : status);

  std::shared_ptr<CaptureSink> capture;
  std::vector<AudioObjectID> captured;
  // One CaptureSink serves both the first and the fallback device, so the capture stays one
  // sequence in playing order. The ids are remembered because the sinks must be taken off again
  // before the capture is closed.
  const auto attachCapture = [&](const std::shared_ptr<OutputDevice>& target) {
    if (!simulated || (!capture && !options.discard)) return;
    if (const auto audio = std::dynamic_pointer_cast<AudioDevice>(target)) {
      simulated->setSink(audio->deviceId(),
                         capture ? std::shared_ptr<AudioSink>(capture) : std::make_shared<DiscardSink>());
      captured.push_back(audio->deviceId());
    }
  };
  if (simulated && std::dynamic_pointer_cast<AudioDevice>(device)) {
    if (!options.discard) capture = std::make_shared<CaptureSink>(options.capture);
    attachCapture(device);
  }

  auto& player = AudioOutput::instance();
  std::function<bool()> fallback;
  if (options.fallbackDevice) {
    // Works once: `used` lives in the lambda, and the session keeps its own copy of it. The other
    // names are captured by reference, which holds because the session is driven only while run()
    // is active.
    fallback = [&, used = false]() mutable {
      if (used) return false;
      used = true;
      const auto locator = repository.configuredLocator();
      const auto next = locator ? locator->deviceForUID(*options.fallbackDevice) : nullptr;
      if (!next) {
        std::fprintf(stderr, "orvalis-play: the fallback device \"%s\" is gone\n",
                     options.fallbackDevice->c_str());
        return false;
      }
      std::printf("playing the rest on \"%s\"\n", next->name().c_str());
      // For this run only: the user's configured device stays as it was.
      store.setVolatileObject(*options.fallbackDevice,
                              prefix + std::string(CorePlayerPreferences::kOutputDeviceUIDKey));
      // The player lets go of the old device before the sink goes onto the new one; the session
      // starts the next file only after this returns true.
      player.shutdown();
      attachCapture(next);
      return true;
    };
  }
  auto session = std::make_shared<Session>(player, tracks, fallback);
  player.setDelegate(session);
  mainLoop.post([&] { session->begin(); });
  // The capture's header follows the data, so that a process killed even
  // with SIGKILL leaves a file that reads to within half a second of its end.
  // Half a second of real time at most: timers run on the process clock.
  const auto headerPeriod = std::chrono::duration_cast<ProcessClock::duration>(
      std::chrono::duration<double>(0.5 * std::min(1.0, options.speed)));
  // At speed 8 the period is half a process second, a sixteenth of a real one; at 0.25 it is 0.125
  // process seconds, half a real one. The function reposts itself by reference and so must stay in
  // scope while the loop runs.
  std::function<void()> keepHeader = [&] {
    if (capture && capture->file()) capture->file()->updateHeader();
    mainLoop.postAfter(headerPeriod, [&] { keepHeader(); });
  };
  if (capture && capture->file()) keepHeader();
  // Blocks until the session finishes or a stop signal arrives.
  mainLoop.run();
  // The delegate is removed first, so that the shutdown cannot call back into the session and
  // start another file or report a failure.
  player.setDelegate({});
  player.shutdown();
  // Read once, so that the message, the skipped check and the exit status agree.
  const int signal = stopSignal.load();
  if (signal) std::printf("stopped by %s\n", signalName(signal));
  // Read after the shutdown, to include the cycles since the last progress report.
  const uint64_t underruns = session->underrunCycles();
  if (const uint64_t late = underruns; late > 0)
    std::printf("the device ran out of audio for %llu cycle(s): this machine did not keep up%s\n",
                static_cast<unsigned long long>(late),
                options.speed > 1.0 ? " at this --speed (try a lower one)" : "");
  // Taken off before end(), so that the device no longer writes to a capture whose header is being
  // completed.
  for (const AudioObjectID id : captured) simulated->setSink(id, nullptr);

  if (capture && capture->file()) {
    WavFileSink& file = *capture->file();
    file.end();  // the header counts every byte written
    // Bytes the writer could not keep up with leave gaps in files that stay.
    const bool written = file.ok();
    for (const auto& f : file.files())
      std::printf(written ? "capture written to %s\n" : "capture left incomplete in %s\n",
                  f.string().c_str());
    if (!written) {
      std::fprintf(stderr, "orvalis-play: the capture could not be written: %s\n", file.error().c_str());
      OV_LOG("The capture could not be written: %s", file.error().c_str());
      status = 1;
    } else if (!file.files().empty()) {
      // Where the file declares the device's words otherwise, say how.
      for (const auto& segment : capture->memory().segments()) {
        const auto& f = segment.format;
        const uint32_t container = f.mChannelsPerFrame ? 8 * f.mBytesPerFrame / f.mChannelsPerFrame : 0;
        // Floats and words that fill their container are declared in the file as they are. The
        // first segment that differs, such as 24 bits in 32, is reported and ends the search, so
        // the note appears once at most.
        if ((f.mFormatFlags & kAudioFormatFlagIsFloat) || container == f.mBitsPerChannel) continue;
        std::printf(
            "capture format: the device's words are %s; the file holds them as plain %u-bit integers\n",
            deviceWordLayout(f).c_str(), container);
        break;
      }
    }
  }
  // A stopped run leaves tracks incomplete, so the check would only report the missing rest. The
  // capture has been closed and reported by now.
  if (signal) return quit(128 + signal);
  if (session->failedTracks() > 0) status = 1;
  // With bytes dropped from memory the digest would cover only part of the sound and could not be
  // compared with another run's.
  if (capture && capture->memory().droppedBytes() == 0)
    std::printf("sound digest: %016llx (equal whenever the device received the same sound)\n",
                static_cast<unsigned long long>(soundDigest(capture->memory().segments())));
  if (options.discard) std::printf("bit-perfect check: none, the device's output was discarded\n");
  if (capture) {
    // The comparison needs both sides whole: every track's samples kept, and nothing dropped from
    // the capture in memory.
    bool complete = keptFrames <= kCheckLimitFrames && capture->memory().droppedBytes() == 0;
    std::string processed, lossy;
    for (const auto& t : tracks) {
      complete = complete && t.kept;
      if (processed.empty() && !t.processing.empty())
        processed = t.decoded.name + ": " + joined(t.processing);
      if (lossy.empty() && t.lossy()) lossy = t.decoded.name;
    }
    // The first reason that applies is the one printed. An unplayed file comes first because the
    // tracks and the capture no longer correspond, and a lossy source comes before processing
    // because its rounding appears there as well.
    if (session->failedTracks() > 0) {
      std::printf("bit-perfect check: skipped, not every file was played\n");
    } else if (!lossy.empty()) {
      std::printf(
          "bit-perfect check: does not apply to a lossy source (%s): its decoded samples are no "
          "device words to compare\n",
          lossy.c_str());
    } else if (!processed.empty()) {
      std::printf("bit-perfect check: not applicable, processing was applied (%s)\n", processed.c_str());
    } else if (!complete) {
      std::printf("bit-perfect check: skipped (too long to keep in memory)\n");
    } else {
      // The tracks go in with the `joined` flags the session set. The last argument bounds the
      // silence allowed inside them: the longest write stands for one device cycle, so 2 underruns
      // at 512 frames allow up to 1024 silent frames.
      const auto verdict = compareCapture(
          capture->memory().segments(),
          [&] {
            std::vector<DecodedTrack> decoded;
            for (const auto& t : tracks) decoded.push_back(t.decoded);
            return decoded;
          }(),
          int64_t(underruns) * capture->longestWriteFrames());
      const int verdictStatus = play::printVerdict(verdict);
      // An earlier failure, such as an unreadable file or a capture that could not be written,
      // keeps its status of 1 even when the check finds something.
      if (status == 0) status = verdictStatus;
    }
  }
  return quit(status);
}

}  // namespace
}  // namespace orvalis::play

int main(int argc, char** argv) {
  // The arguments come first, since --help or a mistake ends the process here. The signals are
  // blocked next, before run() can start threads that have to inherit the mask.
  auto options = orvalis::play::parse(argc, argv);
  orvalis::play::takeStopSignals();
  return orvalis::play::run(std::move(options));
}
