// orvalis-play: plays files through the real player on an output device,
// queueing each next file gaplessly as the library-player side does, and
// reports what the device received. With the simulated device it can capture
// to WAV and proves the output bit-perfect against the decoded sources.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CaptureCheck.h"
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
#include "app/AppDelegate.h"
#include "app/services/OrvalisSettings.h"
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

constexpr const char* kUsage =
    "Usage: orvalis-play [--device UID] [--capture OUT.wav] [--fast | --speed K]\n"
    "                    [--set KEY=VALUE]... FILE...\n"
    "       orvalis-play --demo [--fast] [--capture OUT.wav] [--device UID]\n"
    "       orvalis-play --list-devices [--json]\n"
    "\n"
    "Plays the files in order on the output device (the configured one, else the\n"
    "default; the simulated devices when there is no other), each next file queued\n"
    "for gapless playback, and says at the end whether the device received exactly\n"
    "the decoded samples.\n"
    "\n"
    "  --device UID     play on this device (see --list-devices)\n"
    "  --capture FILE   write what the simulated device received to a WAV file\n"
    "  --speed K        run the process clock K times faster (simulated devices)\n"
    "  --fast           the same with K = 8\n"
    "  --set KEY=VALUE  a setting for this run only, e.g. --set _SRCStrategy=\"SoX 14.3.2 VHQ Linear\"\n"
    "                   --set _ForcedUpsampling=1; VALUE is JSON when it parses, else a string\n"
    "  --demo           make a short album (two formats and rates, one gapless join) and play it\n"
    "  --list-devices   the devices with their streams, formats and rates; --json for JSON\n"
    "\n"
    "Exit status: 0 all played (bit-perfect where checked), 1 a file could not be\n"
    "played, 2 bad arguments, 3 the device did not receive the decoded samples.\n";

// The clock speed --fast picks: the player sustains twice this on two busy
// cores with the default chain buffers, capture and check included.
constexpr double kFastSpeed = 8.0;

struct Options {
  bool listDevices = false;
  bool json = false;
  bool demo = false;
  std::optional<std::string> device;
  std::optional<std::filesystem::path> capture;
  double speed = 1.0;
  std::vector<std::pair<std::string, Json>> sets;
  std::vector<std::string> files;
};

[[noreturn]] void usageError(const std::string& message) {
  std::fprintf(stderr, "orvalis-play: %s (see orvalis-play --help)\n", message.c_str());
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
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
    } else if (arg == "--capture") {
      o.capture = value(i);
    } else if (arg == "--fast") {
      o.speed = kFastSpeed;
    } else if (arg == "--speed" || arg.starts_with("--speed=")) {
      const std::string text = arg == "--speed" ? value(i) : std::string(arg.substr(8));
      char* end = nullptr;
      o.speed = std::strtod(text.c_str(), &end);
      if (end == text.c_str() || *end != '\0' || !(o.speed > 0) || o.speed > 4096)
        usageError("--speed takes a number above 0 and at most 4096, not '" + text + "'");
    } else if (arg == "--set") {
      const std::string text = value(i);
      const auto eq = text.find('=');
      if (eq == std::string::npos || eq == 0) usageError("--set takes KEY=VALUE, not '" + text + "'");
      const std::string raw = text.substr(eq + 1);
      Json parsed = Json::parse(raw, nullptr, false);
      o.sets.emplace_back(text.substr(0, eq), parsed.is_discarded() ? Json(raw) : parsed);
    } else if (arg.starts_with("-") && arg.size() > 1) {
      usageError("unknown option '" + std::string(arg) + "'");
    } else {
      o.files.emplace_back(arg);
    }
  }
  if (o.json && !o.listDevices) usageError("--json goes with --list-devices");
  if (!o.listDevices && !o.demo && o.files.empty()) usageError("no file to play");
  if (o.demo && !o.files.empty()) usageError("--demo plays its own files");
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
  const uint32_t container = f.mChannelsPerFrame ? 8 * f.mBytesPerFrame / f.mChannelsPerFrame : 0;
  std::string bits = std::to_string(f.mBitsPerChannel) + "-bit";
  if (container != f.mBitsPerChannel) bits += " in " + std::to_string(container);
  return rateText(f.mSampleRate) + ", " + bits + " " + kind;
}

int listDevices(bool json) {
  const auto locator = OutputDeviceRepository::instance().configuredLocator();
  if (!locator) {
    std::fprintf(stderr, "orvalis-play: no output device locator\n");
    return 1;
  }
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

struct Track {
  std::string path;
  std::shared_ptr<SimpleTrackContext> context;
  int64_t fileRate = 0;
  uint32_t fileBits = 0;
  bool dsd = false;
  DecodedTrack decoded;
  std::string processing;  // what the chain does to it; empty for nothing
};

// Decodes a file with the reader the player uses; false when no reader can
// open it. Keeps the samples only when `keep`.
bool probe(Track& track, bool keep) {
  auto& readers = AudioFileIOStrategyRepository::instance();
  const auto reader = readers.strategyForTrackContext(track.context, nullptr);
  if (!reader) return false;
  track.fileRate = reader->sampleRate();
  track.fileBits = reader->bitDepth();
  track.dsd = reader->dsd();
  track.decoded.name = std::filesystem::path(track.path).filename().string();
  track.decoded.sampleRate = track.fileRate;
  if (keep) {
    while (auto chunk = reader->readChunk()) {
      track.decoded.samples.insert(track.decoded.samples.end(), chunk->buffer(),
                                   chunk->buffer() + chunk->samples() * 2);
      chunk->dispose();
      if (reader->eof()) break;
    }
  }
  reader->close();
  return true;
}

// Follows the player: queues the next file when it may, starts the next
// one when a queue was refused, prints a line per track and progress.
class Session final : public PlayerControlDelegate {
 public:
  Session(AudioOutput& player, std::vector<Track>& tracks) : player_(player), tracks_(tracks) {}

  void begin() {
    playIndex(0);
    scheduleProgress();
  }
  bool finished() const { return finished_; }
  // Device cycles that played silence while audio was due, over all starts.
  uint64_t underrunCycles() {
    noteUnderruns();
    return underrunCycles_;
  }

  void playerControlDidSwitchTrack(AudioOutput&) override {
    // The output moved on to the queued track without stopping.
    if (queued_ == current_ + 1 && queued_ < tracks_.size()) {
      endProgressLine();
      ++current_;
      tracks_[current_].decoded.joined = true;
      announce(current_, "joined gaplessly");
    }
  }
  void playerControlCanQueueTrack(AudioOutput& player) override {
    const size_t next = current_ + 1;
    if (next >= tracks_.size() || queued_ == next) return;
    queued_ = next;
    player.queueFile(tracks_[next].context);
  }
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
    finished_ = true;
    RunLoop::main().stop();
  }

 private:
  void noteUnderruns() {
    const uint64_t now = PreoutWorker::instance().underruns();
    underrunCycles_ += now - seenUnderruns_;
    seenUnderruns_ = now;
  }

  void playIndex(size_t index) {
    current_ = index;
    player_.playFile(tracks_[index].context);
    // The start counts anew.
    seenUnderruns_ = 0;
    announce(index, "started");
  }

  void announce(size_t index, const char* how) {
    const Track& t = tracks_[index];
    const auto device = player_.device();
    std::string deviceText = "-";
    int64_t deviceRate = 0;
    uint32_t deviceBits = 0, streamBits = 0;
    if (device) {
      const auto f = device->physicalFormat().fmt;
      deviceText = formatText(f) + " on \"" + device->name() + "\"";
      deviceRate = int64_t(f.mSampleRate);
      deviceBits = f.mBitsPerChannel;
      streamBits = device->virtualFormat().fmt.mBitsPerChannel;
    }
    // The worker dithers when the chain carries more bits than the stream
    // takes (a resampler's or a volume's 64) and under software volume.
    const auto chain = player_.chainFormat();
    const uint32_t carried = chain ? chain->trueBitDepth : t.fileBits;
    const bool volume = player_.softVolumePct() != 100.0 || t.context->volumeAdjustment() != 0;
    std::vector<std::string> processing;
    if (t.dsd) processing.push_back("DSD as DoP");
    if (!t.dsd && deviceRate != 0 && deviceRate != t.fileRate)
      processing.push_back("resampled " + rateText(double(t.fileRate)) + " -> " +
                           rateText(double(deviceRate)) + " (" +
                           CorePlayerPreferences::instance().srcStrategy() + ")");
    if (volume) processing.push_back("software volume");
    if (!t.dsd && deviceBits > 0 && (carried > streamBits || volume))
      processing.push_back("to " + std::to_string(deviceBits) + " bits (" +
                           CorePlayerPreferences::instance().ditherStrategy() + ")");
    if (t.context->invertPolarity()) processing.push_back("polarity inverted");
    if (t.context->monophonic()) processing.push_back("mono");
    std::string processingText;
    for (const auto& p : processing) processingText += (processingText.empty() ? "" : ", ") + p;
    tracks_[index].processing = processingText;
    std::printf("[%zu/%zu] %s (%s)\n      file: %s, %s | device: %s | processing: %s\n", index + 1,
                tracks_.size(), t.decoded.name.c_str(), how, rateText(double(t.fileRate)).c_str(),
                t.fileBits ? (std::to_string(t.fileBits) + "-bit").c_str() : "lossy", deviceText.c_str(),
                processingText.empty() ? "none" : processingText.c_str());
    std::fflush(stdout);
  }

  void scheduleProgress() {
    RunLoop::main().postAfter(std::chrono::duration_cast<ProcessClock::duration>(1s), [this] {
      if (finished_) return;
      noteUnderruns();
      if (player_.isPlaying()) {
        const double pos = player_.trackPosition();
        const double left = player_.remainingTime();
        std::printf("%s      %6.1f s of %6.1f s", isatty(STDOUT_FILENO) ? "\r" : "", pos, pos + left);
        std::printf("%s", isatty(STDOUT_FILENO) ? "" : "\n");
        std::fflush(stdout);
        progressShown_ = true;
      }
      scheduleProgress();
    });
  }
  void endProgressLine() {
    if (progressShown_ && isatty(STDOUT_FILENO)) std::printf("\n");
    progressShown_ = false;
  }

  AudioOutput& player_;
  std::vector<Track>& tracks_;
  size_t current_ = 0;
  size_t queued_ = 0;
  bool finished_ = false;
  bool progressShown_ = false;
  uint64_t underrunCycles_ = 0, seenUnderruns_ = 0;
};

// Keeps the capture in memory for the check and, when asked, on disk.
class CaptureSink final : public AudioSink {
 public:
  explicit CaptureSink(std::optional<std::filesystem::path> file)
      : memory_(size_t(1) << 30), file_(file ? std::make_unique<WavFileSink>(*file) : nullptr) {}
  void begin(const AudioStreamBasicDescription& format) override {
    memory_.begin(format);
    if (file_) file_->begin(format);
  }
  void write(const uint8_t* frames, size_t bytes) override {
    memory_.write(frames, bytes);
    if (file_) file_->write(frames, bytes);
  }
  void end() override {
    if (file_) file_->end();
  }
  const MemorySink& memory() const { return memory_; }
  const WavFileSink* file() const { return file_.get(); }

 private:
  MemorySink memory_;
  std::unique_ptr<WavFileSink> file_;
};

int run(Options options) {
  auto& mainLoop = RunLoop::main();
  mainLoop.runPending();  // this thread is the main thread

  // The run's settings first: "_Driver" and "_AlsaPCMs" choose the devices.
  auto& store = UserDefaults::standard();
  const std::string prefix = OrvalisSettings::kApplicationName;
  for (const auto& [key, value] : options.sets) store.setVolatileObject(value, prefix + key);

  const auto simulated = std::dynamic_pointer_cast<SimulatedDriver>(HardwareServer::driver());
  if (options.speed != 1.0 && !simulated) usageError("--speed and --fast need the simulated devices");
  if (options.capture && !simulated) usageError("--capture needs the simulated devices");
  ProcessClock::setSpeed(options.speed);

  std::filesystem::path demoFolder;
  if (options.demo) {
    std::string error;
    const auto folder =
        std::filesystem::temp_directory_path() / ("orvalis-demo-" + std::to_string(::getpid()));
    for (const auto& f : writeDemoAlbum(folder, &error)) options.files.push_back(f.string());
    if (options.files.empty()) {
      std::fprintf(stderr, "orvalis-play: %s\n", error.c_str());
      return 1;
    }
    if (!options.device) options.device = "orvalis-sim-dac";
    std::printf("demo album in %s\n", folder.string().c_str());
    demoFolder = folder;
  }
  // The generated album goes when the run ends.
  struct RemoveFolder {
    const std::filesystem::path& path;
    ~RemoveFolder() {
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
  } removeDemo{demoFolder};

  if (options.device)
    store.setVolatileObject(*options.device,
                            prefix + std::string(CorePlayerPreferences::kOutputDeviceUIDKey));

  AppDelegate app(store, PluginManager::instance(), OrvalisSettings::kApplicationName);
  app.applicationDidFinishLaunching();
  const auto quit = [&](int code) {
    app.applicationWillTerminate();
    return code;
  };
  if (options.listDevices) {
    if (const std::string note = HardwareServer::defaultDriverNote(); !note.empty())
      std::fprintf(stderr, "orvalis-play: %s\n", note.c_str());
    return quit(listDevices(options.json));
  }

  const auto device = OutputDeviceRepository::instance().currentDevice();
  if (!device) {
    std::fprintf(stderr, "orvalis-play: %s\n",
                 options.device ? ("no output device with UID \"" + *options.device + "\"").c_str()
                                : "no output device");
    return quit(2);
  }

  int status = 0;
  std::vector<Track> tracks;
  constexpr int64_t kCheckLimitFrames = int64_t(48) << 20;  // the comparison keeps samples in memory
  int64_t keptFrames = 0;
  for (const auto& file : options.files) {
    Track t;
    t.path = std::filesystem::absolute(file).string();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(t.path, ec)) {
      std::fprintf(stderr, "orvalis-play: %s: no such file\n", file.c_str());
      status = 1;
      continue;
    }
    t.context = std::make_shared<SimpleTrackContext>(fileURLFromPath(t.path));
    if (!AudioFileIOStrategyRepository::instance().isSupported(t.context->url()) ||
        !probe(t, simulated && keptFrames < kCheckLimitFrames)) {
      std::fprintf(stderr, "orvalis-play: %s: not a file the player can read\n", file.c_str());
      status = 1;
      continue;
    }
    keptFrames += t.decoded.frames();
    tracks.push_back(std::move(t));
  }
  if (tracks.empty()) return quit(status == 0 ? 2 : status);

  std::shared_ptr<CaptureSink> capture;
  if (simulated) {
    if (const auto audio = std::dynamic_pointer_cast<AudioDevice>(device)) {
      capture = std::make_shared<CaptureSink>(options.capture);
      simulated->setSink(audio->deviceId(), capture);
    }
  }

  auto& player = AudioOutput::instance();
  auto session = std::make_shared<Session>(player, tracks);
  player.setDelegate(session);
  mainLoop.post([&] { session->begin(); });
  mainLoop.run();
  player.setDelegate({});
  player.shutdown();
  if (const uint64_t late = session->underrunCycles(); late > 0)
    std::printf("the device ran out of audio for %llu cycle(s): this machine did not keep up%s\n",
                static_cast<unsigned long long>(late),
                options.speed > 1.0 ? " at this --speed (try a lower one)" : "");
  if (simulated && capture)
    simulated->setSink(std::dynamic_pointer_cast<AudioDevice>(device)->deviceId(), nullptr);

  if (capture && capture->file()) {
    for (const auto& f : capture->file()->files()) std::printf("capture written to %s\n", f.string().c_str());
    if (!capture->file()->ok()) {
      std::fprintf(stderr, "orvalis-play: the capture could not be written\n");
      status = 1;
    }
  }
  if (capture && capture->memory().droppedBytes() == 0)
    std::printf("sound digest: %016llx (equal whenever the device received the same sound)\n",
                static_cast<unsigned long long>(soundDigest(capture->memory().segments())));
  if (capture) {
    bool complete = keptFrames <= kCheckLimitFrames && capture->memory().droppedBytes() == 0;
    std::string processed;
    for (const auto& t : tracks) {
      complete = complete && !t.decoded.samples.empty();
      if (processed.empty() && !t.processing.empty()) processed = t.decoded.name + ": " + t.processing;
    }
    if (!processed.empty()) {
      std::printf("bit-perfect check: not applicable, processing was applied (%s)\n", processed.c_str());
    } else if (!complete) {
      std::printf("bit-perfect check: skipped (too long to keep in memory)\n");
    } else {
      const auto verdict = compareCapture(capture->memory().segments(), [&] {
        std::vector<DecodedTrack> decoded;
        for (const auto& t : tracks) decoded.push_back(t.decoded);
        return decoded;
      }());
      std::printf("%s: %s\n", verdict.bitPerfect ? "BIT-PERFECT" : "NOT bit-perfect",
                  verdict.message.c_str());
      if (!verdict.bitPerfect) status = status == 0 ? 3 : status;
    }
  }
  return quit(status);
}

}  // namespace
}  // namespace orvalis::play

int main(int argc, char** argv) {
  return orvalis::play::run(orvalis::play::parse(argc, argv));
}
