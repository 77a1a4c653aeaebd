/*
 * Ties the scripting interfaces to the library player behind them. A fixed table maps bundle
 * identifiers to builders of application objects, and the registry maps class names to
 * controllers. Application objects are built anew on each request, while a registered controller
 * is shared by everyone who looks it up. loadBundleScripts() has to run before classNamed() can
 * find the two standard classes.
 */
#include <array>
#include <functional>

#include "platform/foundation/UserDefaults.h"
#include "platform/scripting/LibraryPlayerApplication.h"
#include "platform/scripting/LibraryPlayerChoice.h"
#include "platform/scripting/ScriptingBridge.h"
#include "platform/scripting/ScriptingController.h"
#include "platform/scripting/SimPlayerController.h"
#include "platform/scripting/SimScriptingBridge.h"
#include "platform/scripting/mpris/MprisBus.h"

namespace orvalis {

namespace {

// Which backend stands for which application. Both identifiers are the
// library player "_LibraryPlayer" chooses, as for the controller scripts:
// the simulated one, or an MPRIS player on the session bus.
struct ApplicationBackend {
  // A view, not a copy: the text must outlive the table, as the string literals used below do.
  std::string_view bundleIdentifier;
  std::function<std::shared_ptr<ScriptingApplication>()> build;
};

// Each application gets its own client and bus object, apart from those of the controller scripts.
// What they have in common is the standard defaults, and so the setting.
std::shared_ptr<ScriptingApplication> libraryPlayerApplication() {
  return std::make_shared<LibraryPlayerApplication>(
      std::make_shared<SimScriptingApplication>(std::make_shared<SimPlayerClient>()),
      std::make_shared<mpris::Bus>(), UserDefaults::standard());
}

const std::array<ApplicationBackend, 2>& backends() {
  // Built on the first call, which C++ makes safe between threads, so lookups do not depend on the
  // order in which static objects are initialized.
  static const std::array<ApplicationBackend, 2> table = {{
      {"com.apple.Music", libraryPlayerApplication},
      {"com.apple.iTunes", libraryPlayerApplication},
  }};
  return table;
}

}  // namespace

std::shared_ptr<ScriptingApplication> ScriptingApplication::applicationWithBundleIdentifier(
    std::string_view bundleIdentifier) {
  for (const ApplicationBackend& backend : backends()) {
    if (backend.bundleIdentifier == bundleIdentifier) return backend.build();
  }
  return nullptr;
}

ScriptingControllerRegistry& ScriptingControllerRegistry::instance() {
  // Never deleted, so the reference stays valid even while other static objects are destroyed at
  // exit.
  static ScriptingControllerRegistry* registry = new ScriptingControllerRegistry;
  return *registry;
}

void ScriptingControllerRegistry::loadBundleScripts() {
  // The simulated player, or an MPRIS player, as "_LibraryPlayer" says.
  const auto controller = std::make_shared<LibraryPlayerController>(
      std::make_shared<SimPlayerController>(std::make_shared<SimPlayerClient>()),
      std::make_shared<mpris::Bus>(), UserDefaults::standard());
  // One controller goes under both names, so a player chosen through one class is followed by the
  // other too. Loading again replaces both entries with a fresh controller.
  registerClass(std::string(kMusicControllerClass), controller);
  registerClass(std::string(kITunesControllerClass), controller);
}

void ScriptingControllerRegistry::registerClass(std::string name,
                                                std::shared_ptr<ScriptingController> controller) {
  std::lock_guard<std::mutex> hold(lock_);
  classes_[std::move(name)] = std::move(controller);
}

// The caller shares ownership: a controller already handed out goes on working after clear() or a
// replacement. The map's transparent comparison lets the view be looked up without building a
// string.
std::shared_ptr<ScriptingController> ScriptingControllerRegistry::classNamed(std::string_view name) const {
  std::lock_guard<std::mutex> hold(lock_);
  const auto it = classes_.find(name);
  return it == classes_.end() ? nullptr : it->second;
}

void ScriptingControllerRegistry::clear() {
  std::lock_guard<std::mutex> hold(lock_);
  classes_.clear();
}

}  // namespace orvalis
