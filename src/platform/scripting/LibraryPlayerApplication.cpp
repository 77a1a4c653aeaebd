#include "platform/scripting/LibraryPlayerApplication.h"

#include "platform/scripting/mpris/MprisScriptingBridge.h"

namespace orvalis {

namespace {

// What a reference answers while no player is there.
class AbsentTrack final : public ScriptingTrack {
 public:
  std::shared_ptr<ScriptingTrack> get() override { return nullptr; }
  std::optional<std::string> persistentID() override { return std::nullopt; }
  std::optional<std::string> comment() override { return std::nullopt; }
  double duration() override { return 0; }
  double start() override { return 0; }
  double finish() override { return 0; }
  std::optional<std::string> kind() override { return std::nullopt; }
  std::optional<std::string> location() override { return std::nullopt; }
  int64_t index() override { return 0; }
  std::optional<std::string> album() override { return std::nullopt; }
  int64_t trackNumber() override { return 0; }
  bool enabled() override { return false; }
  std::string className() override { return {}; }
};

class AbsentPlaylist final : public ScriptingPlaylist {
 public:
  std::shared_ptr<ScriptingPlaylist> get() override { return nullptr; }
  std::optional<std::string> persistentID() override { return std::nullopt; }
  std::vector<std::shared_ptr<ScriptingTrack>> tracks() override { return {}; }
};

}  // namespace

LibraryPlayerApplication::LibraryPlayerApplication(std::shared_ptr<ScriptingApplication> simulated,
                                                   std::shared_ptr<mpris::Bus> bus, UserDefaults& store)
    : simulated_(std::move(simulated)), follower_(std::move(bus), store) {}

LibraryPlayerApplication::~LibraryPlayerApplication() = default;

std::string LibraryPlayerApplication::followed() const {
  std::lock_guard<std::mutex> hold(lock_);
  return choice_.followedName();
}

std::shared_ptr<ScriptingApplication> LibraryPlayerApplication::current() const {
  std::lock_guard<std::mutex> hold(lock_);
  return choice_.pick(simulated_, mpris_);
}

bool LibraryPlayerApplication::isRunning() {
  if (const auto next = follower_.chooseAgain()) {
    std::shared_ptr<ScriptingApplication> app;
    if (next->kind == LibraryPlayerChoice::Kind::mpris)
      app = std::make_shared<MprisScriptingApplication>(follower_.bus(), next->busName, follower_.store());
    std::lock_guard<std::mutex> hold(lock_);
    choice_ = *next;
    mpris_ = std::move(app);
    // Flags given for the next run hold whichever player it starts.
    if (mpris_) mpris_->setLaunchFlags(launchFlags_);
  }
  const auto app = current();
  return app && app->isRunning();
}

std::optional<std::string> LibraryPlayerApplication::version() {
  const auto app = current();
  return app ? app->version() : std::nullopt;
}

void LibraryPlayerApplication::setLaunchFlags(uint32_t flags) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    launchFlags_ = flags;
  }
  simulated_->setLaunchFlags(flags);
  if (const auto app = current(); app && app != simulated_) app->setLaunchFlags(flags);
}

#define ORVALIS_FORWARD(call, none)                 \
  if (const auto app = current()) return app->call; \
  return none;
#define ORVALIS_FORWARD_VOID(call) \
  if (const auto app = current()) app->call;

void LibraryPlayerApplication::run() {
  ORVALIS_FORWARD_VOID(run())
}
void LibraryPlayerApplication::quit(){
    ORVALIS_FORWARD_VOID(quit())} uint32_t LibraryPlayerApplication::playerState() {
  ORVALIS_FORWARD(playerState(), 0)
}
double LibraryPlayerApplication::playerPosition() {
  ORVALIS_FORWARD(playerPosition(), 0)
}
void LibraryPlayerApplication::setPlayerPosition(double seconds){
    ORVALIS_FORWARD_VOID(setPlayerPosition(seconds))} int64_t LibraryPlayerApplication::soundVolume() {
  ORVALIS_FORWARD(soundVolume(), 0)
}
void LibraryPlayerApplication::setMute(bool mute) {
  ORVALIS_FORWARD_VOID(setMute(mute))
}
bool LibraryPlayerApplication::fixedIndexing() {
  ORVALIS_FORWARD(fixedIndexing(), false)
}
void LibraryPlayerApplication::setFixedIndexing(bool fixed) {
  ORVALIS_FORWARD_VOID(setFixedIndexing(fixed))
}
void LibraryPlayerApplication::stop() {
  ORVALIS_FORWARD_VOID(stop())
}
void LibraryPlayerApplication::pause() {
  ORVALIS_FORWARD_VOID(pause())
}
void LibraryPlayerApplication::playOnce(bool once) {
  ORVALIS_FORWARD_VOID(playOnce(once))
}
void LibraryPlayerApplication::nextTrack() {
  ORVALIS_FORWARD_VOID(nextTrack())
}
void LibraryPlayerApplication::add(const std::vector<std::string>& fileURLs,
                                   std::shared_ptr<ScriptingPlaylist> to){ORVALIS_FORWARD_VOID(
    add(fileURLs, std::move(to)))} std::shared_ptr<ScriptingTrack> LibraryPlayerApplication::currentTrack(){
    ORVALIS_FORWARD(currentTrack(), std::make_shared<AbsentTrack>())} std::
    shared_ptr<ScriptingPlaylist> LibraryPlayerApplication::currentPlaylist() {
  ORVALIS_FORWARD(currentPlaylist(), std::make_shared<AbsentPlaylist>())
}

#undef ORVALIS_FORWARD
#undef ORVALIS_FORWARD_VOID

}  // namespace orvalis
