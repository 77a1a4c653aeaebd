#include "platform/foundation/UserDefaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "platform/foundation/Paths.h"
#include "platform/foundation/SystemLog.h"

namespace orvalis {
namespace {

constexpr std::string_view kDataKey = "$data";

std::string timeStampForFileName() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

bool writeAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

std::optional<int64_t> parseInteger(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || errno != 0) return std::nullopt;
  return v;
}

}  // namespace

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {
  load();
}

std::filesystem::path UserDefaults::defaultFile() {
  return configDirectory() / "orvalis" / "defaults.json";
}

UserDefaults& UserDefaults::standard() {
  static UserDefaults store(defaultFile());
  return store;
}

void UserDefaults::load() {
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) return;
  std::string reason;
  {
    std::ifstream in(file_, std::ios::binary);
    if (!in) {
      reason = std::string("cannot be read (") + std::strerror(errno) + ")";
    } else {
      std::stringstream text;
      text << in.rdbuf();
      Value parsed = Value::parse(text.str(), nullptr, /*allow_exceptions=*/false);
      if (parsed.is_discarded()) {
        reason = "is not valid JSON";
      } else if (!parsed.is_object()) {
        reason = "does not hold a map of settings";
      } else {
        stored_ = std::move(parsed);
        return;
      }
    }
  }
  auto aside = file_;
  aside += ".unreadable-" + timeStampForFileName();
  for (int i = 1; std::filesystem::exists(aside, ec); ++i) {
    aside = file_;
    aside += ".unreadable-" + timeStampForFileName() + "-" + std::to_string(i);
  }
  std::filesystem::rename(file_, aside, ec);
  if (ec) {
    // Keep the user's file where it is and never write over it.
    writable_ = false;
    loadProblem_ = "Settings file " + file_.string() + " " + reason + " and could not be moved aside (" +
                   ec.message() + "); running with defaults, settings will not be saved.";
  } else {
    loadProblem_ = "Settings file " + file_.string() + " " + reason + "; kept as " + aside.string() +
                   "; running with defaults.";
  }
  systemLog(loadProblem_);
}

std::string UserDefaults::loadProblem() const {
  std::lock_guard guard(lock_);
  return loadProblem_;
}

void UserDefaults::registerDefaults(const Value& map) {
  if (!map.is_object()) return;
  std::lock_guard guard(lock_);
  for (const auto& [key, value] : map.items()) registered_[key] = value;
}

void UserDefaults::setVolatileObject(Value value, std::string_view key) {
  std::lock_guard guard(lock_);
  volatile_[std::string(key)] = std::move(value);
}

std::optional<UserDefaults::Value> UserDefaults::objectForKey(std::string_view key) const {
  std::lock_guard guard(lock_);
  const std::string k(key);
  if (auto it = volatile_.find(k); it != volatile_.end()) return *it;
  if (auto it = stored_.find(k); it != stored_.end()) return *it;
  if (auto it = registered_.find(k); it != registered_.end()) return *it;
  return std::nullopt;
}

UserDefaults::Value UserDefaults::dictionaryRepresentation() const {
  std::lock_guard guard(lock_);
  Value merged = registered_;
  merged.update(stored_);
  merged.update(volatile_);
  return merged;
}

bool UserDefaults::hasStoredValue(std::string_view key) const {
  std::lock_guard guard(lock_);
  return stored_.contains(std::string(key));
}

void UserDefaults::setObject(Value value, std::string_view key) {
  if (value.is_null()) return removeObject(key);
  std::lock_guard guard(lock_);
  stored_[std::string(key)] = std::move(value);
  dirty_ = true;
}

void UserDefaults::removeObject(std::string_view key) {
  std::lock_guard guard(lock_);
  if (stored_.erase(std::string(key)) > 0) dirty_ = true;
}

bool UserDefaults::boolForKey(std::string_view key) const {
  const auto v = objectForKey(key);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0.0;
  if (v->is_string()) {
    const auto s = v->get<std::string>();
    return s == "YES" || s == "yes" || s == "true" || s == "TRUE" || (parseInteger(s).value_or(0) != 0);
  }
  return false;
}

int64_t UserDefaults::integerForKey(std::string_view key) const {
  const auto v = objectForKey(key);
  if (!v) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) return static_cast<int64_t>(v->get<double>());
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_string()) return parseInteger(v->get<std::string>()).value_or(0);
  return 0;
}

double UserDefaults::doubleForKey(std::string_view key) const {
  const auto v = objectForKey(key);
  if (!v) return 0.0;
  if (v->is_number()) return v->get<double>();
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  if (v->is_string()) {
    const auto s = v->get<std::string>();
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    return end == s.c_str() ? 0.0 : d;
  }
  return 0.0;
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
  const auto v = objectForKey(key);
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number()) return v->dump();
  return std::nullopt;
}

std::optional<UserDefaults::Value> UserDefaults::arrayForKey(std::string_view key) const {
  auto v = objectForKey(key);
  if (v && v->is_array()) return v;
  return std::nullopt;
}

std::optional<UserDefaults::Value> UserDefaults::dictionaryForKey(std::string_view key) const {
  auto v = objectForKey(key);
  if (v && v->is_object() && !v->contains(kDataKey)) return v;
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> UserDefaults::dataForKey(std::string_view key) const {
  const auto v = objectForKey(key);
  if (!v || !v->is_object()) return std::nullopt;
  const auto it = v->find(kDataKey);
  if (it == v->end() || !it->is_string()) return std::nullopt;
  return decodeBase64(it->get<std::string>());
}

void UserDefaults::setData(const std::vector<uint8_t>& bytes, std::string_view key) {
  setObject(Value{{std::string(kDataKey), encodeBase64(bytes)}}, key);
}

bool UserDefaults::synchronize() {
  std::lock_guard guard(lock_);
  if (!dirty_) return true;
  if (!writable_) return false;
  if (!writeLocked()) return false;
  dirty_ = false;
  return true;
}

bool UserDefaults::writeLocked() {
  std::error_code ec;
  const auto dir = file_.parent_path();
  std::filesystem::create_directories(dir, ec);
  std::string tmp = (dir / (file_.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  const std::string text = stored_.dump(2) + "\n";
  const bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), file_.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  // The rename itself must reach the disk too.
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

std::string encodeBase64(const std::vector<uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const uint32_t v = (uint32_t(bytes[i]) << 16) | (two ? uint32_t(bytes[i + 1]) << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += two ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::vector<uint8_t>> decodeBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        v[j] = 0;
        ++pad;
      } else if (pad > 0 || (v[j] = value(c)) < 0) {
        return std::nullopt;
      }
    }
    const uint32_t n =
        (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(uint8_t(n >> 16));
    if (pad < 2) out.push_back(uint8_t(n >> 8));
    if (pad < 1) out.push_back(uint8_t(n));
  }
  return out;
}

}  // namespace orvalis
