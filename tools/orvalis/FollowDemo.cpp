/*
 * Runs a whole demonstration and judges it. prepare() writes the album and starts the library
 * player as a child process, start() launches a thread on which act() plays, seeks and pauses
 * through the player's socket, and noteEvent() meanwhile collects the monitor's lines with their
 * times. finish() joins that thread, checks that player and device were handed back, turns the
 * collected lines into pieces and compares them with the capture. The calls must come in that
 * order; lines, problems and notes pass between threads under lock_.
 */
#include "FollowDemo.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "CaptureCheck.h"
#include "CorePlayer/AudioOutput.h"
#include "CorePlayer/PreoutWorker.h"
#include "CorePlayer/fileio/AudioFileIOStrategy.h"
#include "CorePlayer/fileio/AudioFileIOStrategyRepository.h"
#include "CorePlayer/records/AudioChunk.h"
#include "CorePlayer/records/FileURL.h"
#include "DemoAlbum.h"
#include "FollowCheck.h"
#include "app/services/OrvalisSettings.h"
#include "iTunesControl/iTunesPreferences.h"
#include "iTunesControl/iTunesSnapshot.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/hal/HalDriver.h"
#include "platform/hal/PropertyAnswers.h"
#include "platform/scripting/SimPlayerClient.h"

// Handed to the child, so the variables set in prepare() reach the library player too.
extern char** environ;

namespace orvalis::demo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kProtectedKind = "Protected AAC audio file";
// The user's seek and pause, in seconds of the tracks they happen in.
constexpr double kSeekFrom = 1.5, kSeekTo = 8.0;
// These points must lie inside their tracks: track 3 lasts 449821 / 44100 = 10.2 s and track 4
// lasts 528000 / 96000 = 5.5 s.
constexpr double kPauseAt = 1.5, kPauseFor = 1.0;

// Looks beside the running program first, then in a sibling folder named after the tool. argv0
// serves only when /proc cannot be read.
std::filesystem::path siblingTool(const char* argv0, const std::string& name) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) self = std::filesystem::absolute(argv0, ec);
  const auto here = self.parent_path();
  for (const auto& candidate : {here / name, here.parent_path() / name / name})
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  // A name without a slash makes posix_spawnp search PATH.
  return name;  // from PATH
}

// The comment's keyword whose change to the samples is exact: a sign.
bool invertsPolarity(const std::string& comment) {
  std::string lowered = comment;
  // The cast matters: std::tolower is undefined for negative values, which a plain char can hold
  // in non-ASCII text.
  for (char& c : lowered) c = char(std::tolower(static_cast<unsigned char>(c)));
  return lowered.find("invertpolarity") != std::string::npos;
}

// The file as the player's reader decodes it, with the track comment's
// polarity applied: what the device must receive.
std::optional<play::DecodedTrack> decode(const FollowDemo::Track& t) {
  const auto context =
      iTunesSnapshot::trackContextFromURL(fileURLFromPath(t.path.string()), t.comment, 0, 0, 0);
  const auto reader = AudioFileIOStrategyRepository::instance().strategyForTrackContext(context, nullptr);
  if (!reader) return std::nullopt;
  play::DecodedTrack d;
  d.name = t.path.filename().string();
  d.sampleRate = reader->sampleRate();
  while (auto chunk = reader->readChunk()) {
    // samples() counts stereo frames, hence twice as many doubles. The data is copied before
    // dispose() gives the chunk up.
    d.samples.insert(d.samples.end(), chunk->buffer(), chunk->buffer() + chunk->samples() * 2);
    chunk->dispose();
    if (reader->eof()) break;
  }
  reader->close();
  // Zeros become -0.0 here, which still compares equal to 0, so the silence tests in the follower
  // are not affected.
  if (invertsPolarity(t.comment))
    for (double& sample : d.samples) sample = -sample;
  return d;
}

std::string seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", s);
  return text;
}

// The path in a monitor line "What: PATH [format]".
std::string pathIn(const std::string& line) {
  // Searching for ": /" finds absolute paths only. "What: /a/b.wav [x]" has its colon at 4, so the
  // path starts at 6, and the last " [" cuts the format off. An empty answer matches no track.
  const auto colon = line.find(": /");
  if (colon == std::string::npos) return {};
  std::string rest = line.substr(colon + 2);
  if (const auto bracket = rest.rfind(" ["); bracket != std::string::npos) rest.resize(bracket);
  return rest;
}

}  // namespace

FollowDemo::FollowDemo() = default;

FollowDemo::~FollowDemo() {
  // The user thread uses client_ and this object's members, so it is told to stop and joined
  // before the player and the folders go.
  stopping_ = true;
  if (user_.joinable()) user_.join();
  stopPlayer();
  std::error_code ec;
  // A kept album still loses its runtime folder, which is of no use after the run.
  if (keepFolder_)
    std::filesystem::remove_all(runtime_, ec);
  else if (!folder_.empty())
    std::filesystem::remove_all(folder_, ec);
}

bool FollowDemo::prepare(const char* argv0, double speed, const std::optional<std::filesystem::path>& keep) {
  std::error_code ec;
  // The path is made absolute because finish() compares the track paths with those in the
  // monitor's lines, where pathIn() accepts only absolute ones. The process id keeps the temporary
  // folders of simultaneous runs apart.
  folder_ = keep ? std::filesystem::absolute(*keep, ec)
                 : std::filesystem::temp_directory_path(ec) / ("orvalis-demo-" + std::to_string(::getpid()));
  keepFolder_ = keep.has_value();
  runtime_ = folder_ / "run";
  std::filesystem::create_directories(runtime_, ec);
  if (!ec) std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all, ec);
  if (ec) {
    std::fprintf(stderr, "orvalis: --demo: cannot create %s: %s\n", runtime_.c_str(), ec.message().c_str());
    return false;
  }
  // This run's own library player and devices, whatever else runs.
  ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  ::setenv("ORVALIS_DRIVER", "simulated", 1);
  ::unsetenv("ORVALIS_DEVICES");
  // The monitor whose lines name what it followed; a --set may still say otherwise.
  UserDefaults::standard().setVolatileObject(
      false, std::string(OrvalisSettings::kApplicationName) +
                 std::string(iTunesPreferences::kMinimizeiTunesInteractionKey));

  // One signal cut into two tracks at an arbitrary frame (a gapless join),
  // the second long enough for a seek of more than 5 s; a 24/96 track whose
  // comment inverts its polarity; and a protected track first, which only
  // the library player can play.
  const int64_t partOne = 176'417;  // 4.0 s at 44.1 kHz
  // The order is relied on elsewhere: a track's number is its index plus one, act() seeks in track
  // 3 and pauses in track 4, and finish() names the first entry as the protected one. Part two
  // begins at the signal frame where part one ends, so the join has no seam.
  tracks_ = {
      {folder_ / "01 Protected intro.m4p", "Protected intro", 44100, 16, 0, 88'200, false, true, ""},
      {folder_ / "02 Chord, part one.wav", "Chord, part one", 44100, 16, 0, partOne, false, false, ""},
      {folder_ / "03 Chord, part two.wav", "Chord, part two", 44100, 16, partOne, 449'821, false, false, ""},
      {folder_ / "04 Chord at 96 kHz.aiff", "Chord at 96 kHz", 96000, 24, 0, 528'000, true, false,
       "InvertPolarity DoNotUpsample"},
  };
  json tracks = json::array();
  for (size_t i = 0; i < tracks_.size(); ++i) {
    const Track& t = tracks_[i];
    // The protected track's bytes are no concern of Orvalis: it never reads them.
    if (!play::writeDemoSignal(t.path, t.rate, t.bits, t.firstFrame, t.frames, t.aiff)) {
      std::fprintf(stderr, "orvalis: --demo: cannot write %s\n", t.path.c_str());
      return false;
    }
    const double duration = double(t.frames) / t.rate;
    tracks.push_back({{"path", t.path.filename().string()},
                      {"name", t.name},
                      {"album", "Orvalis demo"},
                      {"artist", "Orvalis"},
                      {"trackNumber", int(i + 1)},
                      {"kind", t.isProtected ? kProtectedKind
                               : t.aiff      ? "AIFF audio file"
                                             : "WAV audio file"},
                      {"comment", t.comment},
                      {"duration", duration},
                      {"finish", duration}});
  }
  const auto library = folder_ / "library.json";
  // The temporary stream is closed at the end of this statement, so the library is written out
  // before the player starts and reads it.
  std::ofstream(library) << json{{"applicationVersion", "1.0"}, {"tracks", tracks}}.dump(2);

  const auto tool = siblingTool(argv0, "orvalis-sim-player");
  const std::string speedText = std::to_string(speed);
  const std::string log = (folder_ / "sim-player.log").string();
  std::vector<std::string> args = {tool.string(), "--library-json", library.string(), "--speed", speedText};
  // These pointers lead into the strings of args, which must stay unchanged until the spawn; the
  // null pointer ends the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // The log is opened as standard output first, then duplicated, so both streams share one file
  // and one write position.
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  // A child inherits the caller's blocked signals. The empty mask undoes that, and it takes effect
  // only with the flag set below.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  const int spawned = posix_spawnp(&player_, tool.c_str(), &files, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    // posix_spawnp returns the error number itself, and the pid is not to be relied on after a
    // failure. -1 keeps stopPlayer() from acting on it.
    player_ = -1;
    std::fprintf(stderr, "orvalis: --demo: cannot start %s: %s\n", tool.c_str(), std::strerror(spawned));
    return false;
  }
  client_ = std::make_unique<SimPlayerClient>();
  // Up to 200 tries with 25 ms between them, about 5 s, for the socket to answer.
  for (int i = 0; i < 200; ++i) {
    if (client_->request("status")) {
      std::printf("demo album in %s, in orvalis-sim-player (pid %d)\n", folder_.c_str(), int(player_));
      std::fflush(stdout);
      return true;
    }
    int ignored = 0;
    // The player ended by itself and is now reaped. Its pid may be reused by another process, so
    // it is forgotten at once. After a plain timeout the pid stays, and the destructor ends the
    // player.
    if (::waitpid(player_, &ignored, WNOHANG) == player_) {
      player_ = -1;
      break;
    }
    std::this_thread::sleep_for(25ms);
  }
  std::fprintf(stderr, "orvalis: --demo: orvalis-sim-player did not start (see %s)\n", log.c_str());
  return false;
}

void FollowDemo::noteEvent(const std::string& line) {
  std::lock_guard hold(lock_);
  events_.push_back({ProcessClock::now(), line});
}

// Returns a copy, so callers can walk the lines while noteEvent() goes on adding.
std::vector<FollowDemo::Event> FollowDemo::events() const {
  std::lock_guard hold(lock_);
  return events_;
}

// Empty when there is no driver or device, or when either property cannot be read; finish() then
// skips its device comparison.
std::optional<FollowDemo::DeviceState> FollowDemo::deviceState() const {
  const auto driver = HardwareServer::driver();
  if (!driver || !device_) return std::nullopt;
  DeviceState s;
  uint32_t size = sizeof s.hogPid;
  const auto hog = property_bytes::global(kAudioDevicePropertyHogMode);
  if (driver->getPropertyData(*device_, hog, 0, nullptr, &size, &s.hogPid) != 0) return std::nullopt;
  // The size is passed by pointer and can be changed by the call, so it is set again for the
  // second property.
  size = sizeof s.nominalRate;
  const auto rate = property_bytes::global(kAudioDevicePropertyNominalSampleRate);
  if (driver->getPropertyData(*device_, rate, 0, nullptr, &size, &s.nominalRate) != 0) return std::nullopt;
  return s;
}

void FollowDemo::start(std::optional<AudioObjectID> device, std::function<void()> done) {
  device_ = device;
  // Taken before the user thread exists, as the state that finish() expects to find restored. The
  // thread is created last because act() reads the members set here.
  deviceBefore_ = deviceState();
  done_ = std::move(done);
  user_ = std::thread([this] { act(); });
}

void FollowDemo::act() {
  const auto problem = [this](const std::string& text) {
    std::lock_guard hold(lock_);
    problems_.push_back(text);
  };
  const auto note = [this](const std::string& text) {
    std::lock_guard hold(lock_);
    notes_.push_back(text);
  };
  const auto ask = [this](const char* op, const json& arguments = json::object()) {
    return client_->request(op, arguments);
  };
  // Adds up a counter that can start again from zero. If 5 were seen and it now reads 2, the 2 are
  // new and the total grows by 2, not by a wrapped negative number.
  const auto countUnderruns = [this] {
    const uint64_t now = PreoutWorker::instance().underruns();
    if (now < seenUnderruns_) seenUnderruns_ = 0;  // a start counts anew
    underrunCycles_ += now - seenUnderruns_;
    seenUnderruns_ = now;
  };
  int heard = 0;
  // Polls the player until `reached` holds, or gives up after `limit`
  // seconds of the album's time.
  const auto waitFor = [&](const std::function<bool(const json&)>& reached, double limit,
                           const std::string& what) {
    const auto deadline = ProcessClock::now() + std::chrono::duration_cast<ProcessClock::duration>(
                                                    std::chrono::duration<double>(limit));
    while (!stopping_ && ProcessClock::now() < deadline) {
      countUnderruns();
      if (const auto s = ask("status")) {
        if (reached(*s)) return true;
        // The library player is heard only where Orvalis does not play.
        const int number = (*s)["track"].is_object() ? (*s)["track"].value("trackNumber", 0) : 0;
        const double at = (*s)["position"].is_number() ? (*s)["position"].get<double>() : 0;
        // The first half second of a track is not judged, which gives Orvalis time to notice the
        // change and to switch the mute.
        if (s->value("state", "") == "playing" && number >= 1 && number <= int(tracks_.size()) && at > 0.5) {
          const bool mute = s->value("mute", false);
          // Equal values are the wrong state: a protected track that is muted is not heard at all,
          // and an unprotected one that is not muted sounds alongside Orvalis.
          if (tracks_[size_t(number - 1)].isProtected == mute) ++heard;
        }
      }
      ProcessClock::sleepFor(50ms);
    }
    // Being told to stop is not a failure of the player, so it leaves no problem behind.
    if (!stopping_) problem("the library player did not " + what);
    return false;
  };
  const auto at = [](int number, double position) {
    // Captures by value, since the returned test outlives this call's parameters.
    return [=](const json& s) {
      return s["track"].is_object() && s["track"].value("trackNumber", 0) == number &&
             s["position"].is_number() && s["position"].get<double>() >= position;
    };
  };
  // 2.0 + 4.0 + 10.2 + 5.5 s make about 21.7 s. Each wait gets the whole album's length as its
  // limit.
  double albumSeconds = 0;
  for (const auto& t : tracks_) albumSeconds += double(t.frames) / t.rate;
  // A few polls before the user presses play, so the first track is started.
  ProcessClock::sleepFor(600ms);
  // From here ok carries the chain: after a failed step the later ones are skipped, but the counts
  // and results at the end are still recorded.
  bool ok = ask("play", {{"track", "1"}}).has_value();
  if (!ok) problem("did not take the play");
  ok = ok && waitFor(at(3, kSeekFrom), albumSeconds, "reach " + seconds(kSeekFrom) + " of track 3");
  if (ok) {
    note("seek from about " + seconds(kSeekFrom) + " to " + seconds(kSeekTo) + " in track 3");
    // Stamped before the request, so the delay printed by finish() includes the time the request
    // takes.
    seekAsked_ = ProcessClock::now();
    ok = ask("seek", {{"seconds", kSeekTo}}).has_value();
  }
  ok = ok && waitFor(at(4, kPauseAt), albumSeconds, "reach " + seconds(kPauseAt) + " of track 4");
  if (ok) {
    pauseAsked_ = ProcessClock::now();
    ok = ask("pause").has_value();
    ProcessClock::sleepFor(std::chrono::duration<double>(kPauseFor));
    note("pause at about " + seconds(kPauseAt) + " in track 4 for " + seconds(kPauseFor));
    ok = ok && ask("play").has_value();
  }
  ok = ok && waitFor([](const json& s) { return s.value("state", "") == "stopped"; }, albumSeconds,
                     "reach the album's end");
  // Orvalis plays out its last track after the library player stopped.
  if (ok) {
    const auto deadline = ProcessClock::now() + 5s;
    while (!stopping_ && AudioOutput::instance().isPlaying() && ProcessClock::now() < deadline) {
      countUnderruns();
      ProcessClock::sleepFor(50ms);
    }
    ok = !AudioOutput::instance().isPlaying();
    if (!ok && !stopping_) problem("Orvalis did not stop at the album's end");
  }
  // Catches underruns since the last poll.
  countUnderruns();
  if (heard > 0)
    problem("the library player was heard while Orvalis played, or silent on the protected track (" +
            std::to_string(heard) + " polls)");
  {
    std::lock_guard hold(lock_);
    completed_ = ok;
    // False when the run was cut short; finish() uses this to tell an interrupted demo from a
    // failed one.
    acted_ = !stopping_;
  }
  // Called without lock_ and after the results are stored, so the main thread may go on to
  // finish() at once. The callback must not call finish() itself: that joins this thread.
  if (done_ && !stopping_) done_();
}

void FollowDemo::stopPlayer() {
  // The check is vital: kill() with pid -1 would signal every process the user may signal.
  if (player_ <= 0) return;
  if (client_) client_->request("quit");
  int status = 0;
  // Leaves the player about 2 s to quit by itself before it is killed. Waiting for it in both
  // cases leaves no zombie.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(player_, &status, WNOHANG) == player_) {
      player_ = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(player_, SIGKILL);
  ::waitpid(player_, &status, 0);
  player_ = -1;
}

int FollowDemo::finish(const play::CaptureSink* capture, int status, int signal) {
  stopping_ = true;
  // After the join, the underrun count and the two request times can be read without a lock.
  if (user_.joinable()) user_.join();
  std::vector<std::string> problems, notes;
  bool completed = false, acted = false;
  {
    std::lock_guard hold(lock_);
    problems = problems_;
    notes = notes_;
    completed = completed_;
    acted = acted_;
  }
  // Quitting hands the library player's sound back.
  if (const auto s = client_ ? client_->request("status") : std::nullopt) {
    // An answer without a mute value counts as muted. This must be asked before stopPlayer(),
    // while the player can still answer.
    if (s->value("mute", true))
      problems.push_back("the library player is still muted after the quit");
    else
      std::printf("the library player is unmuted\n");
  } else {
    problems.push_back("the library player did not answer after the quit");
  }
  if (const auto after = deviceState(); after && deviceBefore_) {
    if (after->hogPid != deviceBefore_->hogPid)
      problems.push_back("the device is still held for exclusive use after the quit");
    else if (after->nominalRate != deviceBefore_->nominalRate)
      problems.push_back("the device's rate was not restored (" + std::to_string(int(after->nominalRate)) +
                         " Hz, was " + std::to_string(int(deviceBefore_->nominalRate)) + " Hz)");
    else
      std::printf("the device is restored (%g Hz, not held)\n", after->nominalRate);
  }
  stopPlayer();
  // Follows the shell's convention, so signal 2 gives 130. If the user's actions were already
  // complete, the checks go on as usual.
  if (signal != 0 && !acted) {
    std::printf("the demo was stopped before the album's end\n");
    return 128 + signal;
  }
  for (const auto& p : problems) std::fprintf(stderr, "orvalis: --demo: %s\n", p.c_str());
  if (!completed || !problems.empty() || status != 0) return status != 0 ? status : 1;
  if (!capture) {
    std::fprintf(stderr, "orvalis: --demo: the simulated device was not captured\n");
    return 1;
  }
  // With part of the capture dropped, frame positions no longer line up, so no verdict is possible
  // and the run does not count as passed.
  if (capture->memory().droppedBytes() > 0) {
    std::printf("bit-perfect check: skipped (too long to keep in memory)\n");
    return 1;
  }

  // The pieces Orvalis played, from its own lines.
  std::vector<play::DecodedTrack> decoded;
  for (const auto& t : tracks_) {
    if (t.isProtected) {
      // An empty entry keeps decoded parallel to tracks_, because a piece's track number indexes
      // both.
      decoded.emplace_back();
      continue;
    }
    auto d = decode(t);
    if (!d) {
      std::fprintf(stderr, "orvalis: --demo: the player cannot read %s\n", t.path.c_str());
      return 1;
    }
    decoded.push_back(std::move(*d));
  }
  std::vector<Piece> pieces;
  bool protectedLeft = false, seek = false, pause = false;
  for (const auto& e : events()) {
    const std::string& line = e.line;
    if (line.starts_with("Left to the library player: protected track")) protectedLeft = true;
    if (line.starts_with("Paused")) pause = true;
    const std::string path = pathIn(line);
    const auto it =
        std::find_if(tracks_.begin(), tracks_.end(), [&](const Track& t) { return t.path == path; });
    if (it == tracks_.end()) continue;
    Piece p;
    p.track = size_t(it - tracks_.begin());
    if (line.starts_with("Track started")) {
      p.start = Piece::Start::fromZero;
    } else if (line.starts_with("Joined gaplessly")) {
      p.start = Piece::Start::joined;
    } else if (line.starts_with("Seek to ")) {
      p.start = Piece::Start::seek;
      // "Seek to " is 8 characters long, and strtod stops at the first character after the number.
      p.seekSeconds = std::strtod(line.c_str() + 8, nullptr);
      seek = seek || p.seekSeconds >= kSeekTo;
    } else if (line.starts_with("Resumed")) {
      // A resume is accepted only directly after a piece of the same track, which gives the
      // follower the end frame it needs.
      if (pieces.empty() || pieces.back().track != p.track) continue;
      p.start = Piece::Start::resume;
    } else {
      // Lines that name a track without starting a piece, such as a pause, add nothing to the
      // list.
      continue;
    }
    if (tracks_[p.track].isProtected) {
      std::fprintf(stderr, "orvalis: --demo: Orvalis played the protected track\n");
      return 1;
    }
    pieces.push_back(p);
  }
  if (!protectedLeft || !seek || !pause) {
    std::fprintf(stderr, "orvalis: --demo: Orvalis did not follow %s\n",
                 !protectedLeft ? "the protected track (left to the library player)"
                 : !seek        ? "the seek"
                                : "the pause");
    return 1;
  }
  std::vector<double> frames;
  const auto segments = capture->memory().segments();
  for (const auto& segment : segments) {
    const auto samples = play::canonicalSamples(segment);
    frames.insert(frames.end(), samples.begin(), samples.end());
  }
  // Silence inside a piece is tolerated only if the device really reported underruns; otherwise a
  // dropout fails the check.
  const bool underruns = underrunCycles_ > 0;
  if (underruns)
    std::printf("the device ran out of audio for %llu cycle(s): this machine did not keep up\n",
                static_cast<unsigned long long>(underrunCycles_));
  // The album is known to be played out here, since an incomplete run has returned above. The call
  // also fills in from and end, which the code below cuts by.
  const std::string failure = followCapture(std::move(frames), decoded, pieces, true, underruns);
  play::CaptureVerdict verdict;
  if (failure.empty()) {
    // The same check as orvalis-play's, on exactly the frames followed.
    std::vector<play::DecodedTrack> played;
    for (const auto& p : pieces) {
      const auto& t = decoded[p.track];
      play::DecodedTrack piece;
      piece.name = t.name;
      piece.sampleRate = t.sampleRate;
      piece.joined = p.start == Piece::Start::joined;
      // Two doubles per frame: frames 100 to 300 are samples 200 to 599.
      piece.samples.assign(t.samples.begin() + p.from * 2, t.samples.begin() + p.end * 2);
      played.push_back(std::move(piece));
    }
    // The allowance is in frames: 3 underrun cycles with a longest write of 512 frames would allow
    // 1536.
    verdict =
        play::compareCapture(segments, played, int64_t(underrunCycles_) * capture->longestWriteFrames());
  } else {
    verdict = {false, failure};
  }
  const int verdictStatus = play::printVerdict(verdict);
  if (verdict.bitPerfect) {
    std::string followed;
    for (const auto& p : pieces) {
      const auto& t = decoded[p.track];
      const double rate = double(t.sampleRate);
      followed += followed.empty() ? "" : ", ";
      followed += t.name + " " + seconds(double(p.from) / rate) + " to " + seconds(double(p.end) / rate);
      if (p.start == Piece::Start::joined) followed += " (joined)";
      if (p.start == Piece::Start::seek) followed += " (after the seek)";
      if (p.start == Piece::Start::resume) followed += " (after the pause)";
    }
    std::printf("followed: %s; \"%s\" left to the library player, not in the capture\n", followed.c_str(),
                tracks_[0].path.filename().c_str());
    for (const auto& n : notes) std::printf("the user: %s\n", n.c_str());
    // How long Orvalis took, on the process clock, from the user's request
    // to its own line.
    const double twoPolls = 2 * iTunesPreferences::instance().pollingFrequency();
    // Takes the first matching line at or after the request, so an earlier pause or seek is not
    // mistaken for the answer. A request at 10.0 s and a line at 10.4 s give "0.400 s"; with no
    // such line the answer is "?".
    const auto delay = [&](ProcessClock::time_point asked, std::string_view line) -> std::string {
      for (const auto& e : events())
        if (e.at >= asked && e.line.starts_with(line))
          return seconds(std::chrono::duration<double>(e.at - asked).count());
      return "?";
    };
    std::printf("followed the pause after %s, the seek after %s (two polls: %s)\n",
                delay(pauseAsked_, "Paused").c_str(), delay(seekAsked_, "Seek to").c_str(),
                seconds(twoPolls).c_str());
  }
  return verdictStatus;
}

}  // namespace orvalis::demo
