/*
 * Maps each name to one shared instance, held as a void pointer beside the type it was stored
 * under. Changes lock the map exclusively, lookups share the lock. An instance that is replaced or
 * removed is released after unlocking, so its destructor may call back into the registry without
 * deadlock.
 */
#include "app/services/SingletonRepository.h"

#include <cassert>
#include <mutex>

namespace orvalis {

SingletonRepository& SingletonRepository::instance() {
  static SingletonRepository repository;
  return repository;
}

void SingletonRepository::store(std::string name, std::type_index type, std::shared_ptr<void> instance) {
  std::shared_ptr<void> previous;  // released outside the lock
  std::unique_lock guard(lock_);
  auto [it, inserted] = nameToInstance_.try_emplace(std::move(name), Entry{type, instance});
  if (!inserted) {
    previous = std::move(it->second.instance);
    it->second = Entry{type, std::move(instance)};
  }
}

std::shared_ptr<void> SingletonRepository::find(std::string_view name, std::type_index type) const {
  std::shared_lock guard(lock_);
  const auto it = nameToInstance_.find(std::string(name));
  if (it == nameToInstance_.end()) return nullptr;
  // A type mismatch is a programming error: the name was registered as another interface.
  assert(it->second.type == type && "registry entry looked up as another type");
  // With assertions compiled out the mismatch ends here as null, since instanceFor would otherwise
  // cast the void pointer to the wrong type.
  if (it->second.type != type) return nullptr;
  return it->second.instance;
}

void SingletonRepository::unregisterInstance(std::string_view name) {
  // Declared before the guard, hence destroyed after it has unlocked.
  std::shared_ptr<void> previous;
  std::unique_lock guard(lock_);
  const auto it = nameToInstance_.find(std::string(name));
  if (it == nameToInstance_.end()) return;
  previous = std::move(it->second.instance);
  nameToInstance_.erase(it);
}

void SingletonRepository::clear() {
  std::unordered_map<std::string, Entry> old;
  {
    std::unique_lock guard(lock_);
    old.swap(nameToInstance_);
  }
}

}  // namespace orvalis
