#include "platform/scripting/mpris/MprisBus.h"

#include <sdbus-c++/sdbus-c++.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

#include "platform/scripting/mpris/MprisText.h"

namespace orvalis::mpris {

namespace {

constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char* kTrackListInterface = "org.mpris.MediaPlayer2.TrackList";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
// A failed connection is not tried again at every poll.
constexpr auto kReconnectPause = std::chrono::seconds(1);

using VariantMap = std::map<std::string, sdbus::Variant>;

// Whether the user has a session bus at all: a failed connection attempt
// is slower than this look.
bool sessionBusMayExist() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st;
  return runtime && *runtime && ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0;
}

std::optional<std::string> textOf(const sdbus::Variant& value, size_t limit = kMaxTextBytes) {
  const std::string type = value.peekValueType();
  if (type == "s") return boundedText(value.get<std::string>(), limit);
  if (type == "o") return boundedText(value.get<sdbus::ObjectPath>(), limit);
  return std::nullopt;
}

// Players differ in the integer type they send; doubles are taken when finite.
std::optional<int64_t> integerOf(const sdbus::Variant& value) {
  const std::string type = value.peekValueType();
  if (type == "x") return value.get<int64_t>();
  if (type == "t") {
    const uint64_t v = value.get<uint64_t>();
    return v > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(v);
  }
  if (type == "i") return value.get<int32_t>();
  if (type == "u") return value.get<uint32_t>();
  if (type == "n") return value.get<int16_t>();
  if (type == "q") return value.get<uint16_t>();
  if (type == "y") return value.get<uint8_t>();
  if (type == "d") {
    const double d = value.get<double>();
    if (std::isfinite(d) && std::fabs(d) < 9e18) return int64_t(d);
  }
  return std::nullopt;
}

std::optional<double> doubleOf(const sdbus::Variant& value) {
  if (value.peekValueType() == "d") {
    const double d = value.get<double>();
    if (std::isfinite(d)) return d;
    return std::nullopt;
  }
  if (const auto i = integerOf(value)) return double(*i);
  return std::nullopt;
}

bool boolOf(const VariantMap& map, const char* key, bool fallback) {
  const auto it = map.find(key);
  if (it == map.end() || it->second.peekValueType() != "b") return fallback;
  return it->second.get<bool>();
}

Metadata metadataOf(const VariantMap& map) {
  Metadata m;
  for (const auto& [key, value] : map) {
    if (key == "mpris:trackid") {
      m.trackId = textOf(value, 1024);
    } else if (key == "xesam:url") {
      // A URL too long to be one of our files is kept cut: it then never
      // decodes to a path, and stays bounded.
      m.url = textOf(value, kMaxURLBytes + 1);
    } else if (key == "xesam:title") {
      m.title = textOf(value);
    } else if (key == "xesam:album") {
      m.album = textOf(value);
    } else if (key == "xesam:comment") {
      if (value.peekValueType() == "as") {
        std::string joined;
        for (const std::string& line : value.get<std::vector<std::string>>()) {
          if (!joined.empty()) joined += '\n';
          joined += line;
          if (joined.size() > kMaxTextBytes) break;
        }
        m.comment = boundedText(joined);
      } else {
        m.comment = textOf(value);
      }
    } else if (key == "xesam:trackNumber") {
      m.trackNumber = integerOf(value);
    } else if (key == "mpris:length") {
      m.lengthMicroseconds = integerOf(value);
    }
  }
  return m;
}

}  // namespace

Bus::Bus(std::string address, ProcessClock::duration budget)
    : address_(std::move(address)), budget_(budget) {}

Bus::~Bus() = default;

uint64_t Bus::budgetMicroseconds() const {
  const auto real = ProcessClock::toReal(budget_);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(real).count();
  return us < 1000 ? 1000 : uint64_t(us);
}

sdbus::IConnection* Bus::connectionLocked() {
  if (connection_) return connection_.get();
  const auto now = std::chrono::steady_clock::now();
  if (now < nextAttempt_) return nullptr;
  nextAttempt_ = now + kReconnectPause;
  if (address_.empty() && !sessionBusMayExist()) return nullptr;
  try {
    connection_ = address_.empty() ? sdbus::createSessionBusConnection()
                                   : sdbus::createSessionBusConnectionWithAddress(address_);
  } catch (const sdbus::Error&) {
    connection_.reset();
  }
  return connection_.get();
}

void Bus::noteFailureLocked(const std::string& errorName) {
  // Errors a peer sends keep the connection; the bus closing it does not.
  if (errorName == "org.freedesktop.DBus.Error.Disconnected" ||
      errorName == "org.freedesktop.DBus.Error.NoServer" || errorName.rfind("System.Error.", 0) == 0 ||
      errorName.rfind("org.sdbuscpp.", 0) == 0) {
    connection_.reset();
  }
}

bool Bus::connected() {
  std::lock_guard<std::mutex> hold(lock_);
  return connectionLocked() != nullptr;
}

std::string Bus::uniqueName() {
  std::lock_guard<std::mutex> hold(lock_);
  auto* connection = connectionLocked();
  if (!connection) return {};
  try {
    return connection->getUniqueName();
  } catch (const sdbus::Error& e) {
    noteFailureLocked(e.getName());
    return {};
  }
}

// Runs one call with the lock held; any sdbus failure is no answer.
#define ORVALIS_MPRIS_CALL(body)           \
  std::lock_guard<std::mutex> hold(lock_); \
  auto* connection = connectionLocked();   \
  if (!connection) return {};              \
  try {                                    \
    body                                   \
  } catch (const sdbus::Error& e) {        \
    noteFailureLocked(e.getName());        \
    return {};                             \
  } catch (const std::exception&) {        \
    return {};                             \
  }

std::vector<std::string> Bus::playerNames() {
  ORVALIS_MPRIS_CALL({
    auto proxy = sdbus::createProxy(*connection, kBusName, kBusPath);
    std::vector<std::string> names;
    proxy->callMethod("ListNames")
        .onInterface(kBusName)
        .withTimeout(budgetMicroseconds())
        .storeResultsTo(names);
    std::vector<std::string> players;
    for (auto& name : names)
      if (name.size() > kNamePrefix.size() && name.compare(0, kNamePrefix.size(), kNamePrefix) == 0)
        players.push_back(std::move(name));
    std::sort(players.begin(), players.end());
    return players;
  })
}

bool Bus::hasOwner(const std::string& name){ORVALIS_MPRIS_CALL({
  auto proxy = sdbus::createProxy(*connection, kBusName, kBusPath);
  bool has = false;
  proxy->callMethod("NameHasOwner")
      .onInterface(kBusName)
      .withTimeout(budgetMicroseconds())
      .withArguments(name)
      .storeResultsTo(has);
  return has;
})}

std::optional<pid_t> Bus::processID(const std::string& name){ORVALIS_MPRIS_CALL({
  auto proxy = sdbus::createProxy(*connection, kBusName, kBusPath);
  uint32_t pid = 0;
  proxy->callMethod("GetConnectionUnixProcessID")
      .onInterface(kBusName)
      .withTimeout(budgetMicroseconds())
      .withArguments(name)
      .storeResultsTo(pid);
  if (pid == 0) return std::nullopt;
  return pid_t(pid);
})}

std::optional<PlayerProperties> Bus::playerProperties(const std::string& name){ORVALIS_MPRIS_CALL({
  auto proxy = sdbus::createProxy(*connection, name, std::string(kObjectPath));
  VariantMap map;
  proxy->callMethod("GetAll")
      .onInterface(kPropertiesInterface)
      .withTimeout(budgetMicroseconds())
      .withArguments(std::string(kPlayerInterface))
      .storeResultsTo(map);
  PlayerProperties p;
  const auto status = map.find("PlaybackStatus");
  if (status == map.end()) return std::nullopt;
  p.playbackStatus = textOf(status->second, 32).value_or("");
  if (const auto it = map.find("Position"); it != map.end())
    p.positionMicroseconds = integerOf(it->second).value_or(0);
  if (const auto it = map.find("Volume"); it != map.end()) p.volume = doubleOf(it->second);
  if (const auto it = map.find("Metadata"); it != map.end() && it->second.peekValueType() == "a{sv}")
    p.metadata = metadataOf(it->second.get<VariantMap>());
  p.canControl = boolOf(map, "CanControl", true);
  p.canSeek = boolOf(map, "CanSeek", false);
  return p;
})}

std::optional<RootProperties> Bus::rootProperties(const std::string& name) {
  ORVALIS_MPRIS_CALL({
    auto proxy = sdbus::createProxy(*connection, name, std::string(kObjectPath));
    VariantMap map;
    proxy->callMethod("GetAll")
        .onInterface(kPropertiesInterface)
        .withTimeout(budgetMicroseconds())
        .withArguments(std::string(kRootInterface))
        .storeResultsTo(map);
    RootProperties r;
    if (const auto it = map.find("Identity"); it != map.end())
      r.identity = textOf(it->second, 256).value_or("");
    r.canQuit = boolOf(map, "CanQuit", false);
    r.canRaise = boolOf(map, "CanRaise", false);
    r.hasTrackList = boolOf(map, "HasTrackList", false);
    return r;
  })
}

bool Bus::playerCommand(const std::string& name, std::string_view method) {
  ORVALIS_MPRIS_CALL({
    auto proxy = sdbus::createProxy(*connection, name, std::string(kObjectPath));
    proxy->callMethod(std::string(method)).onInterface(kPlayerInterface).withTimeout(budgetMicroseconds());
    return true;
  })
}

bool Bus::setPosition(const std::string& name, const std::string& trackId, int64_t microseconds) {
  ORVALIS_MPRIS_CALL({
    auto proxy = sdbus::createProxy(*connection, name, std::string(kObjectPath));
    proxy->callMethod("SetPosition")
        .onInterface(kPlayerInterface)
        .withTimeout(budgetMicroseconds())
        .withArguments(sdbus::ObjectPath(trackId), microseconds);
    return true;
  })
}

bool Bus::setVolume(const std::string& name, double volume) {
  ORVALIS_MPRIS_CALL({
    auto proxy = sdbus::createProxy(*connection, name, std::string(kObjectPath));
    proxy->callMethod("Set")
        .onInterface(kPropertiesInterface)
        .withTimeout(budgetMicroseconds())
        .withArguments(std::string(kPlayerInterface), std::string("Volume"), sdbus::Variant(volume));
    return true;
  })
}

bool Bus::rootCommand(const std::string& name, std::string_view method){ORVALIS_MPRIS_CALL({
  auto proxy = sdbus::createProxy(*connection, name, std::string(kObjectPath));
  proxy->callMethod(std::string(method)).onInterface(kRootInterface).withTimeout(budgetMicroseconds());
  return true;
})}

std::optional<std::vector<std::string>> Bus::trackListTracks(const std::string& name){ORVALIS_MPRIS_CALL({
  auto proxy = sdbus::createProxy(*connection, name, std::string(kObjectPath));
  sdbus::Variant value;
  proxy->callMethod("Get")
      .onInterface(kPropertiesInterface)
      .withTimeout(budgetMicroseconds())
      .withArguments(std::string(kTrackListInterface), std::string("Tracks"))
      .storeResultsTo(value);
  if (value.peekValueType() != "ao") return std::nullopt;
  std::vector<std::string> ids;
  for (auto& id : value.get<std::vector<sdbus::ObjectPath>>()) ids.push_back(std::move(id));
  return ids;
})}

std::optional<std::vector<Metadata>> Bus::tracksMetadata(const std::string& name,
                                                         const std::vector<std::string>& trackIds) {
  ORVALIS_MPRIS_CALL({
    auto proxy = sdbus::createProxy(*connection, name, std::string(kObjectPath));
    std::vector<sdbus::ObjectPath> ids(trackIds.begin(), trackIds.end());
    std::vector<VariantMap> maps;
    proxy->callMethod("GetTracksMetadata")
        .onInterface(kTrackListInterface)
        .withTimeout(budgetMicroseconds())
        .withArguments(ids)
        .storeResultsTo(maps);
    std::vector<Metadata> list;
    for (const auto& map : maps) list.push_back(metadataOf(map));
    return list;
  })
}

bool Bus::addTrack(const std::string& name, const std::string& uri) {
  ORVALIS_MPRIS_CALL({
    auto proxy = sdbus::createProxy(*connection, name, std::string(kObjectPath));
    proxy->callMethod("AddTrack")
        .onInterface(kTrackListInterface)
        .withTimeout(budgetMicroseconds())
        .withArguments(uri, sdbus::ObjectPath("/org/mpris/MediaPlayer2/TrackList/NoTrack"), false);
    return true;
  })
}

bool Bus::startService(const std::string& name) {
  ORVALIS_MPRIS_CALL({
    auto proxy = sdbus::createProxy(*connection, kBusName, kBusPath);
    uint32_t reply = 0;
    proxy->callMethod("StartServiceByName")
        .onInterface(kBusName)
        .withTimeout(budgetMicroseconds())
        .withArguments(name, uint32_t(0))
        .storeResultsTo(reply);
    return reply == 1 || reply == 2;
  })
}

#undef ORVALIS_MPRIS_CALL

}  // namespace orvalis::mpris
