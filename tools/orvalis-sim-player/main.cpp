// orvalis-sim-player: the simulated library player, a daemon and its
// command line.
#include <signal.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "SimPlayerModel.h"
#include "SimPlayerServer.h"
#include "platform/foundation/Clock.h"
#include "platform/library/LibraryDescription.h"
#include "platform/scripting/SimPlayerClient.h"
#include "platform/toolbox/file/ExtAudioFile.h"

namespace {

using namespace orvalis;
using nlohmann::json;

// Exit status: 1 when the work itself failed, 2 when the command line was wrong.
constexpr int kExitOK = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char* kUsage =
    "usage: orvalis-sim-player --library DIR | --library-json FILE [--shuffle] [--not-running]\n"
    "                          [--socket PATH] [--speed K]\n"
    "       orvalis-sim-player [--socket PATH] COMMAND\n"
    "commands (as a person at the player):\n"
    "  play [TRACK]     play TRACK (a persistent ID, a number in the playlist, or a title), or resume\n"
    "  pause | stop | next\n"
    "  seek SECONDS     move within the current track\n"
    "  volume N         0 to 100\n"
    "  select TRACK     make TRACK current without starting it\n"
    "  status [--json]  what plays, one line (or all of it as JSON)\n"
    "  list             the library's tracks\n"
    "  quit             end the player\n"
    "for tests:\n"
    "  debug [--latency S] [--silent on|off] [--running on|off] [--hidden] [--state other]\n"
    "        [--shuffle on|off] [--fixed-indexing on|off] [--mute on|off]\n"
    "  requests         the scripting requests received, as JSON\n";

// A signal handler gets no context argument, so it finds the server here. Set only while serve()
// has an open server; null otherwise.
SimPlayerServer* runningServer = nullptr;

// Does nothing but call stop(), which keeps to an atomic store and a write() and so may run inside
// a signal handler.
void onSignal(int) {
  if (runningServer != nullptr) runningServer->stop();
}

// Returns the exit status so that callers can write "return usage(...)". An empty problem prints
// the help text alone.
int usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "orvalis-sim-player: %s\n", problem.c_str());
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

// The whole text must be one finite number: "12.5" passes, "12s" fails because strtod() stops at
// the "s", an empty text because nothing was read, and "inf", "nan" or "1e999" because the result
// is not finite. Callers check the range.
std::optional<double> parseNumber(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Matches exact lower-case words, so "On" gives nullopt, which is different from a valid false.
std::optional<bool> parseSwitch(const std::string& text) {
  if (text == "on" || text == "true" || text == "1" || text == "yes") return true;
  if (text == "off" || text == "false" || text == "0" || text == "no") return false;
  return std::nullopt;
}

// Minutes and seconds, with the fraction cut off: 75.9 gives "1:15". Minutes are not carried into
// hours, so 3725 gives "62:05". Negative and non-finite values show as "0:00"; the finiteness test
// has to come before the cast, which is undefined for such values.
std::string clockText(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  const auto whole = int64_t(seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(whole / 60),
                static_cast<long long>(whole % 60));
  return text;
}

// Builds the line from the model's status object, with defaults for absent keys. A track 3 of
// album A at 75 s of 245 s reads: state, "Name" (A, track 3), 1:15 / 4:05, then the volume.
std::string statusLine(const json& s) {
  if (!s.value("running", false)) return "not running";
  std::string line = s.value("state", "?");
  if (s.contains("track") && s["track"].is_object()) {
    const json& t = s["track"];
    line += "  \"" + t.value("name", "") + "\"";
    std::string where = t.value("album", "");
    // A number of 0 or less counts as unknown and is left out. The comma appears only after an
    // album, so a track without one shows just "(track 3)".
    if (t.value("trackNumber", 0) > 0) {
      where +=
          (where.empty() ? "" : ", ") + std::string("track ") + std::to_string(t.value("trackNumber", 0));
    }
    if (!where.empty()) line += " (" + where + ")";
    line += "  " + clockText(s.value("position", 0.0)) + " / " + clockText(t.value("finish", 0.0));
  } else {
    line += "  (no track)";
  }
  line += "  volume " + std::to_string(s.value("volume", 0));
  if (s.value("mute", false)) line += " (muted)";
  return line;
}

// Runs the daemon in the calling thread until a signal or a "quit" request. Options are read
// first, then the library is loaded, and the socket opens last, so nobody can connect to a player
// whose library is not ready.
int serve(int argc, char** argv) {
  std::string folder, jsonFile, socket;
  bool shuffle = false, notRunning = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as the option's value and moves i past it, so the loop does not read
    // it as an option. False when the command line ends first.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string speed;
    if (arg == "--library") {
      if (!value(&folder)) return usage("--library needs a folder");
    } else if (arg == "--library-json") {
      if (!value(&jsonFile)) return usage("--library-json needs a file");
    } else if (arg == "--socket") {
      if (!value(&socket)) return usage("--socket needs a path");
    } else if (arg == "--speed") {
      if (!value(&speed)) return usage("--speed needs a number");
      const auto k = parseNumber(speed);
      if (!k || *k <= 0) return usage("--speed needs a number above 0");
      // Set before the model is made, so the model's times are all taken at the chosen speed.
      ProcessClock::setSpeed(*k);
    } else if (arg == "--shuffle") {
      shuffle = true;
    } else if (arg == "--not-running") {
      notRunning = true;
    } else {
      return usage("unknown option " + arg);
    }
  }
  // The two sides are equal when both options are missing or both are given; either way the source
  // of the library is unclear. An empty value counts as missing.
  if (folder.empty() == jsonFile.empty()) return usage("give either --library DIR or --library-json FILE");

  LibraryDescription library;
  std::string error;
  size_t found = 0;
  const bool loaded = folder.empty()
                          ? loadLibraryJSON(jsonFile, &library, &error)
                          : scanLibraryFolder(folder, ExtAudioFile::supportedExtensions(), &library, &error,
                                              [&](const LibraryTrack&) {
                                                // Progress goes to stderr at 100, 200 and so on,
                                                // which leaves stdout to the lines about starting
                                                // and stopping.
                                                if (++found % 100 == 0)
                                                  std::fprintf(stderr, "scanned %zu files\n", found);
                                              });
  if (!loaded) {
    std::fprintf(stderr, "orvalis-sim-player: %s\n", error.c_str());
    return kExitFailed;
  }
  SimPlayerModel model(std::move(library), shuffle);
  // Goes through the same request as the debug command. Calling the model directly is allowed here
  // because the server is not serving yet, and the model is meant for one thread at a time.
  if (notRunning) model.handle({{"op", "debug"}, {"running", false}});
  SimPlayerServer server(model,
                         socket.empty() ? simplayer::defaultSocketPath() : std::filesystem::path(socket));
  if (!server.open(&error)) {
    std::fprintf(stderr, "orvalis-sim-player: %s\n", error.c_str());
    return kExitFailed;
  }
  // Set before the handlers are installed, so a handler finds the server from its first call. A
  // signal that lands before run() is not lost: the flag is already set when the loop first tests
  // it.
  runningServer = &server;
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::printf("orvalis-sim-player: %zu tracks in %zu playlists, listening on %s\n",
              model.library().tracks.size(), model.library().playlists.size(), server.socketPath().c_str());
  // Stdout is fully buffered when it is not a terminal. Without the flush, a script waiting for
  // this line would not see it while the daemon runs. The socket already listens by now.
  std::fflush(stdout);
  server.run();
  // Cleared while the server still exists, so a late signal does not reach a destroyed object.
  runningServer = nullptr;
  std::printf("orvalis-sim-player: stopped\n");
  return kExitOK;
}

// Turns one command into one request to a running player and prints its answer. Arguments are
// checked here first, so a mistyped command ends with the usage status without contacting the
// player.
int command(int argc, char** argv) {
  std::string socket;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Taken out wherever it stands, before or after the command, so the rest of the function sees
    // only the command and its arguments.
    if (arg == "--socket") {
      if (i + 1 >= argc) return usage("--socket needs a path");
      socket = argv[++i];
    } else {
      args.push_back(arg);
    }
  }
  if (args.empty()) return usage("");
  const std::string name = args[0];
  json request = json::object();
  bool asJSON = false;
  std::string op = name;
  // args[0] is the command itself, hence the extra one: needs(1) holds for "seek 30", whose args
  // has size 2.
  const auto needs = [&](size_t count) { return args.size() == count + 1; };
  if (name == "play") {
    if (args.size() > 2) return usage("play takes at most one track");
    if (args.size() == 2) request["track"] = args[1];
  } else if (name == "select") {
    if (!needs(1)) return usage("select needs a track");
    request["track"] = args[1];
  } else if (name == "pause" || name == "stop" || name == "next" || name == "quit" || name == "requests") {
    if (!needs(0)) return usage(name + " takes no arguments");
  } else if (name == "seek") {
    // A missing argument, a surplus one and an unreadable number all become nullopt, so one
    // message serves them all.
    const auto seconds = needs(1) ? parseNumber(args[1]) : std::nullopt;
    if (!seconds || *seconds < 0) return usage("seek needs seconds, 0 or more");
    request["seconds"] = *seconds;
  } else if (name == "volume") {
    const auto volume = needs(1) ? parseNumber(args[1]) : std::nullopt;
    if (!volume || *volume < 0 || *volume > 100) return usage("volume needs a number from 0 to 100");
    request["value"] = *volume;
  } else if (name == "status" || name == "list") {
    if (args.size() == 2 && args[1] == "--json") {
      asJSON = true;
    } else if (!needs(0)) {
      return usage(name + " takes only --json");
    }
    // The request's name differs from the command's; name keeps "list" for choosing the output
    // format below.
    if (name == "list") op = "tracks";
  } else if (name == "debug") {
    // Options can be combined in one request: "--latency 0.5 --hidden" gives {"latency": 0.5,
    // "hidden": true}. Only --hidden stands alone, so it is handled before the test for a
    // following value. A repeated option overwrites the earlier one.
    for (size_t i = 1; i < args.size(); ++i) {
      const std::string& option = args[i];
      if (option == "--hidden") {
        request["hidden"] = true;
        continue;
      }
      if (i + 1 >= args.size()) return usage(option + " needs a value");
      const std::string& value = args[++i];
      if (option == "--latency") {
        const auto seconds = parseNumber(value);
        if (!seconds || *seconds < 0) return usage("--latency needs seconds, 0 or more");
        request["latency"] = *seconds;
      } else if (option == "--state") {
        // Passed on as text without a check here, unlike the switches below.
        request["state"] = value;
      } else {
        const auto on = parseSwitch(value);
        if (!on) return usage(option + " needs on or off");
        if (option == "--silent") {
          request["silent"] = *on;
        } else if (option == "--running") {
          request["running"] = *on;
        } else if (option == "--shuffle") {
          request["shuffle"] = *on;
        } else if (option == "--fixed-indexing") {
          request["fixedIndexing"] = *on;
        } else if (option == "--mute") {
          request["mute"] = *on;
        } else {
          return usage("unknown debug option " + option);
        }
      }
    }
  } else {
    return usage("unknown command " + name);
  }

  // A person waits up to two real seconds, however fast the clock runs.
  const double speed = std::max(1.0, ProcessClock::speed());
  // The client's limit is in process time, so it is scaled by the speed: at speed 4 it is 8
  // process seconds, which pass in 2 real ones.
  SimPlayerClient client(
      socket.empty() ? simplayer::defaultSocketPath() : std::filesystem::path(socket),
      std::chrono::duration_cast<ProcessClock::duration>(std::chrono::duration<double>(2.0 * speed)));
  RequestOutcome outcome;
  std::string refusal;
  const auto answer = client.request(op, request, &outcome, &refusal);
  if (!answer) {
    // Only this outcome prints the refusal text. The next one names the socket path, since a wrong
    // --socket looks just like a player that was never started.
    if (outcome == RequestOutcome::failed) {
      std::fprintf(stderr, "orvalis-sim-player: %s: %s\n", name.c_str(), refusal.c_str());
    } else if (outcome == RequestOutcome::notRunning) {
      std::fprintf(stderr, "orvalis-sim-player: no player is running on %s\n", client.socketPath().c_str());
    } else {
      std::fprintf(stderr, "orvalis-sim-player: %s: %s\n", name.c_str(), describe(outcome));
    }
    return kExitFailed;
  }
  if (name == "requests") {
    std::printf("%s\n", answer->dump(2).c_str());
  } else if (name == "list" && !asJSON) {
    size_t number = 0;
    // Numbers count from 1 in the order of the answer. The c_str() pointers belong to temporary
    // strings, which live until the whole printf() call is done; storing such a pointer in a
    // variable first would leave it dangling.
    for (const json& t : *answer) {
      std::printf("%3zu  %s  %s  (%s, track %d)%s  %s\n", ++number, t.value("id", "").c_str(),
                  t.value("name", "").c_str(), t.value("album", "").c_str(), t.value("trackNumber", 0),
                  t.value("enabled", true) ? "" : " [disabled]", clockText(t.value("finish", 0.0)).c_str());
    }
  } else if (name == "list" || (name == "status" && asJSON)) {
    // The answer unchanged, for scripts: the list or the status as indented JSON.
    std::printf("%s\n", answer->dump(2).c_str());
  } else if (name != "quit") {
    // Commands such as play, seek, volume and debug are answered with a status too, so the person
    // sees the resulting state. A successful quit prints nothing.
    std::printf("%s\n", statusLine(*answer).c_str());
  }
  return kExitOK;
}

}  // namespace

// A library option anywhere makes this the daemon; otherwise the arguments are a command for a
// running one. So "--shuffle" alone goes to command(), which refuses it as an unknown command.
// Help wins over both, wherever it stands, and goes to stdout with status 0.
int main(int argc, char** argv) {
  bool daemon = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--library" || arg == "--library-json") daemon = true;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return kExitOK;
    }
  }
  return daemon ? serve(argc, argv) : command(argc, argv);
}
