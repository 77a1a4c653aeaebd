/*
 * Builds plugins from factories and walks the list through each phase; stop and unload act on
 * whatever loadPlugins left there.
 */
#include "app/PluginManager.h"

namespace orvalis {

PluginManager& PluginManager::instance() {
  static PluginManager manager(systemPlugins());
  return manager;
}

PluginManager::PluginManager(std::vector<Factory> factories) : factories_(std::move(factories)) {}

void PluginManager::loadPlugins() {
  plugins_.clear();
  for (const auto& make : factories_) {
    // A plugin joins the list only after onLoad returns, so one whose onLoad throws never gets
    // onUnload.
    auto plugin = make();
    plugin->onLoad();
    plugins_.push_back(std::move(plugin));
  }
}

void PluginManager::startPlugins() {
  for (auto& p : plugins_) p->preStart();
  for (auto& p : plugins_) p->onStart();
}

void PluginManager::stopPlugins() {
  for (auto& p : plugins_) p->onStop();
}

void PluginManager::unloadPlugins() {
  for (auto& p : plugins_) p->onUnload();
  plugins_.clear();
}

}  // namespace orvalis
