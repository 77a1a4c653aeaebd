#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace orvalis {

// The process-wide service registry: interface name or class name -> one
// instance. Registrations happen on the main thread (launch, plugin start and
// stop, first use of the player); lookups come from any thread.
//
// An interface type names itself with `static constexpr std::string_view
// kProtocolName`, a class with `kClassName`; the templates below use them.
// Interfaces and classes share one map, so equal names share one entry.
class SingletonRepository final {
 public:
  static SingletonRepository& instance();

  SingletonRepository() = default;
  SingletonRepository(const SingletonRepository&) = delete;
  SingletonRepository& operator=(const SingletonRepository&) = delete;

  // Main thread. Replaces an earlier entry of the same name.
  template <class T>
  void registerInstance(std::shared_ptr<T> instance, std::string_view name) {
    store(std::string(name), std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(instance)));
  }
  template <class Protocol>
  void registerInstanceForProtocol(std::shared_ptr<Protocol> instance) {
    registerInstance<Protocol>(std::move(instance), Protocol::kProtocolName);
  }
  template <class Class>
  void registerInstanceForClass(std::shared_ptr<Class> instance) {
    registerInstance<Class>(std::move(instance), Class::kClassName);
  }

  // Any thread. Null when nothing is registered under the name, or when the
  // entry was registered as another type.
  template <class T>
  std::shared_ptr<T> instanceFor(std::string_view name) const {
    return std::static_pointer_cast<T>(find(name, std::type_index(typeid(T))));
  }
  template <class Protocol>
  std::shared_ptr<Protocol> instanceForProtocol() const {
    return instanceFor<Protocol>(Protocol::kProtocolName);
  }
  template <class Class>
  std::shared_ptr<Class> instanceForClass() const {
    return instanceFor<Class>(Class::kClassName);
  }

  // Main thread. Removing an absent name does nothing.
  void unregisterInstance(std::string_view name);
  template <class Protocol>
  void unregisterInstanceForProtocol() {
    unregisterInstance(Protocol::kProtocolName);
  }
  template <class Class>
  void unregisterInstanceForClass() {
    unregisterInstance(Class::kClassName);
  }

  // Empties the registry; for tests and the end of shut-down.
  void clear();

 private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> instance;
  };
  void store(std::string name, std::type_index type, std::shared_ptr<void> instance);
  std::shared_ptr<void> find(std::string_view name, std::type_index type) const;

  // Not strictly needed by the start-up discipline, but lookups from other
  // threads while a plugin stops would otherwise race on the map.
  mutable std::shared_mutex lock_;
  std::unordered_map<std::string, Entry> nameToInstance_;
};

}  // namespace orvalis
