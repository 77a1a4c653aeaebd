#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "app/services/Plugin.h"

namespace orvalis {

// Creates the system's plugins in their fixed order and drives them through
// load, start, stop and unload. Main thread.
class PluginManager final {
 public:
  using Factory = std::function<std::unique_ptr<Plugin>()>;

  // The process-wide manager over the system's plugin table.
  static PluginManager& instance();
  // The system's plugins in load order. One explicit list: static
  // self-registration would leave the order to the linker.
  static std::vector<Factory> systemPlugins();
  // The same without the library-player control: for tools that play files
  // of their own choosing rather than follow the library player.
  static std::vector<Factory> playbackPlugins();

  explicit PluginManager(std::vector<Factory> factories);
  PluginManager(const PluginManager&) = delete;
  PluginManager& operator=(const PluginManager&) = delete;

  // Replaces the list by new plugins, each loaded before the next is created.
  // A list already there is dropped without onUnload.
  void loadPlugins();
  // preStart on every plugin, then onStart on every plugin, in list order.
  void startPlugins();
  // onStop in list order (the load order, not reversed).
  void stopPlugins();
  // onUnload in list order, then the plugins are released.
  void unloadPlugins();

  const std::vector<std::unique_ptr<Plugin>>& plugins() const { return plugins_; }

 private:
  const std::vector<Factory> factories_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
};

}  // namespace orvalis
