#pragma once

#include <string>

namespace orvalis {

// A subsystem's entry point: registers what the subsystem contributes.
// Every lifecycle call is made on the main thread, by PluginManager.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual void onLoad() {}
  virtual void preStart() {}
  virtual void onStart() {}
  virtual void onStop() {}
  virtual void onUnload() {}
  virtual std::string name() const { return {}; }
};

}  // namespace orvalis
