#pragma once

#include <functional>
#include <memory>

namespace orvalis {

// The desktop's light or dark appearance, from the platform theme's
// palette. Main thread.
class Appearance final {
 public:
  // Unsubscribes when destroyed.
  class Observation {
   public:
    virtual ~Observation() = default;
  };

  // Dark when the theme's window background is darker than its text.
  static bool isDark();
  // `changed` runs on the main thread whenever the theme or its palette
  // changes, which is when the appearance may have changed.
  static std::unique_ptr<Observation> observe(std::function<void()> changed);
};

}  // namespace orvalis
