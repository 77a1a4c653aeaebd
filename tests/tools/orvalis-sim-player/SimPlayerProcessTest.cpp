// The real player process on a folder of FLAC and ALAC files: a person
// drives it from its command line while a client of the scripting layer
// reads the same state through the object model and the controller lists.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "CorePlayer/records/FileURL.h"
#include "LibraryFiles.h"
#include "iTunesControl/ITMediaProvider.h"
#include "platform/scripting/HFSPath.h"
#include "platform/scripting/SimPlayerController.h"
#include "platform/scripting/SimScriptingBridge.h"
#include "support/CapturingLogger.h"
#include "support/TestSupport.h"

// POSIX leaves this declaration to the program. Handing it to posix_spawn gives the child the
// variables that ScopedEnv has set by then.
extern char** environ;

namespace orvalis {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Owns one child process. pid_ is -1 before a start and after end(), so the child is signalled and
// reaped once, even when a test ends it before the destructor runs.
class PlayerProcess {
 public:
  // argv holds pointers into the strings of args, so args must stay alive and unchanged until
  // posix_spawn returns. The closing null pointer marks the end of the list.
  explicit PlayerProcess(const fs::path& folder) {
    std::vector<std::string> args = {ORVALIS_SIM_PLAYER, "--library", folder.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  }
  ~PlayerProcess() { end(SIGTERM); }
  // Blocks until the child is gone, so a caller may check right afterwards that no player runs.
  // Clearing pid_ keeps a later call from signalling a number the system may have given to another
  // process.
  void end(int signal) {
    if (pid_ < 0) return;
    ::kill(pid_, signal);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

int command(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ORVALIS_SIM_PLAYER};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::runProgram(argv);
}

TEST(SimPlayerProcessTest, APersonAndTheScriptingLayerSeeTheSamePlayer) {
  test::TempDir dir;
  // Set before the player is spawned, because a child receives a copy of the environment at its
  // start and sees no later change.
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
  test::ScopedEnv speed("ORVALIS_CLOCK_SPEED", "10");
  // The variable above reaches the child, while this call sets the clock of the test process
  // itself. Both need the same speed for the timed wait at the end to match the player's progress.
  ProcessClock::setSpeed(10);
  const fs::path album = dir / "Music" / "Album";
  fs::create_directories(album);
  const test::TaggedFile files[] = {
      {.path = album / "1.flac",
       .seconds = 40,
       .tags = {"title=First", "album=Album", "track=1", "comment=MONOPHONIC"}},
      {.path = album / "2.m4a",
       .alac = true,
       .seconds = 45,
       .tags = {"title=Second", "album=Album", "track=2", "comment=volume: -3 dB"}},
      {.path = album / "3.flac",
       .seconds = 35,
       .tags = {"title=Third", "album=Album", "track=3", "REPLAYGAIN_TRACK_GAIN=-3.0103 dB"}},
  };
  for (const auto& file : files) ASSERT_EQ(test::writeTaggedFile(file), "");

  // Declared after the folder and the environment, so on leaving the test the process ends before
  // those are undone.
  PlayerProcess player(dir / "Music");
  auto client = std::make_shared<SimPlayerClient>();
  SimScriptingApplication app(client);
  SimPlayerController controller(client);
  // Waits in real time, at most 200 × 20 ms = 4 s, whatever the clock speed.
  for (int i = 0; i < 200 && !app.isRunning(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(app.isRunning());

  ASSERT_EQ(command({"play"}), 0);
  ASSERT_EQ(command({"pause"}), 0);
  ASSERT_EQ(command({"next"}), 0);
  // The second track lasts 45 s, so 30 lies inside it. The player is still paused, which lets the
  // position be compared for exact equality below.
  ASSERT_EQ(command({"seek", "30"}), 0);
  ASSERT_EQ(command({"volume", "40"}), 0);

  // The list is read by index: 0 is the state, 1 the track's persistent ID, 2 the position, 3 the
  // volume.
  const auto poll = controller.poll();
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->at(0).enumCodeValue(), kPSp);
  EXPECT_EQ(app.playerState(), kPSp);
  EXPECT_EQ(poll->at(2).doubleValue(), 30);
  EXPECT_EQ(app.playerPosition(), 30);
  EXPECT_EQ(poll->at(3).integerValue(), 40);
  EXPECT_EQ(app.soundVolume(), 40);
  const auto track = app.currentTrack()->get();
  ASSERT_NE(track, nullptr);
  EXPECT_EQ(poll->at(1).stringValue(), track->persistentID());
  EXPECT_EQ(track->location(), fileURLFromPath((album / "2.m4a").string()));
  EXPECT_EQ(track->kind(), "Apple Lossless audio file");
  EXPECT_EQ(track->className(), "ITunesFileTrack");
  EXPECT_NEAR(track->duration(), 45, 0.1);
  const auto snapshot = controller.snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->at(0).stringValue(), "volume: -3 dB");
  EXPECT_EQ(snapshot->at(0).stringValue(), track->comment());
  EXPECT_EQ(snapshot->at(1).stringValue(), app.currentPlaylist()->persistentID());
  EXPECT_EQ(snapshot->at(2).doubleValue(), track->duration());
  EXPECT_EQ(posixPathFromHFSPath(snapshot->at(6).stringValue().value_or("")), (album / "2.m4a").string());
  const auto next = controller.nextTrk();
  ASSERT_TRUE(next);
  EXPECT_EQ(posixPathFromHFSPath(next->at(1).stringValue().value_or("")), (album / "3.flac").string());

  // Sound check of the next track, from its ReplayGain tag through the library.
  test::ScopedCapturingLogger log;
  ITMediaProvider provider([](std::string_view version, std::string* error, std::stop_token) {
    return ITLibrary::libraryWithAPIVersion(version, error);
  });
  provider.loadITLibrary();
  // The lookup below needs the loaded library, so wait for it first.
  provider.waitUntilLoaded();
  EXPECT_NEAR(provider.soundCheckForPersistentID(next->at(0).stringValue().value_or("")), -3.0103, 0.01);

  // Playing on the player's clock: the position advances for both readers.
  ASSERT_EQ(command({"play"}), 0);
  ProcessClock::sleepFor(2s);
  // Paused at 30, plus 2 s of playing, gives at least 32; the time the calls take can only add to
  // it.
  EXPECT_GE(app.playerPosition(), 32);
  EXPECT_GE(controller.poll()->at(2).doubleValue(), 32);
}

// Asking whether the player runs costs no request, and a player that died
// without a word is not taken for a running one.
TEST(SimPlayerProcessTest, APlayerKilledIsNotRunningAndTheNextOneIs) {
  test::TempDir dir;
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
  fs::create_directories(dir / "Music");
  auto client = std::make_shared<SimPlayerClient>();
  SimScriptingApplication app(client);
  SimPlayerController controller(client);
  EXPECT_FALSE(app.isRunning());
  const auto waitRunning = [&] {
    for (int i = 0; i < 500 && !app.isRunning(); ++i) std::this_thread::sleep_for(10ms);
    return app.isRunning();
  };

  PlayerProcess first(dir / "Music");
  ASSERT_TRUE(waitRunning());
  EXPECT_EQ(controller.isRunning()->integerValue(), 1);
  first.end(SIGKILL);
  // SIGKILL gives the process no chance to clean up, so its presence file stays behind. The file
  // alone must therefore not count as a running player.
  EXPECT_TRUE(fs::exists(simplayer::presencePath(simplayer::defaultSocketPath())));
  EXPECT_FALSE(app.isRunning());
  EXPECT_EQ(controller.isRunning()->integerValue(), 0);

  PlayerProcess second(dir / "Music");
  ASSERT_TRUE(waitRunning());
  // After this the player reports as not running, and launchHidden() brings it back. Ending the
  // process spawned as second then stops it for good, so no other process has taken its place.
  controller.kill();
  EXPECT_FALSE(app.isRunning());
  controller.launchHidden();
  EXPECT_TRUE(app.isRunning());
  second.end(SIGTERM);
  EXPECT_FALSE(app.isRunning());
}

}  // namespace
}  // namespace orvalis
