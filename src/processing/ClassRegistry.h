#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvalis {

// The map behind each repository: display name -> class operations.
// Registrations come from the main thread during start-up and lookups from
// any thread afterwards; the lock keeps tests and late lookups race-free.
template <class Class>
class ClassRegistry final {
 public:
  ClassRegistry() = default;
  ClassRegistry(const ClassRegistry&) = delete;
  ClassRegistry& operator=(const ClassRegistry&) = delete;

  // Main thread. A second registration under a name replaces the first.
  void put(std::string name, const Class& cls) {
    std::unique_lock lock(lock_);
    map_[std::move(name)] = cls;
  }
  // Main thread. Removing an absent name does nothing.
  void remove(std::string_view name) {
    std::unique_lock lock(lock_);
    if (auto it = map_.find(name); it != map_.end()) map_.erase(it);
  }
  // Any thread.
  std::optional<Class> find(std::string_view name) const {
    std::shared_lock lock(lock_);
    if (auto it = map_.find(name); it != map_.end()) return it->second;
    return std::nullopt;
  }
  // Any thread. Ascending by plain byte comparison.
  std::vector<std::string> names() const {
    std::shared_lock lock(lock_);
    std::vector<std::string> r;
    for (const auto& [name, cls] : map_) r.push_back(name);
    return r;
  }
  std::vector<Class> all() const {
    std::shared_lock lock(lock_);
    std::vector<Class> r;
    for (const auto& [name, cls] : map_) r.push_back(cls);
    return r;
  }
  // Tests only.
  void clear() {
    std::unique_lock lock(lock_);
    map_.clear();
  }

 private:
  mutable std::shared_mutex lock_;
  // Written under the exclusive lock by the main thread; read under the
  // shared lock by any thread.
  std::map<std::string, Class, std::less<>> map_;
};

}  // namespace orvalis
