/*
 * Chooses, by name, the audio driver the program runs on and builds it. halDriverChoice gives the
 * wanted name, and buildHalDriver looks it up in a fixed table of build functions. Only "auto"
 * moves on to the next entry when one fails.
 */
#include "platform/hal/DriverTable.h"

#include <cstdlib>

#include "platform/foundation/UserDefaults.h"
#include "platform/hal/alsa/AlsaDriver.h"
#include "platform/hal/simulated/SimulatedDriver.h"

namespace orvalis {
namespace {

// Settings are stored under the application's name, as the settings layer
// stores every key.
constexpr const char* kSettingsPrefix = "Orvalis";

std::shared_ptr<HalDriver> buildAlsa(std::string* problem) {
  AlsaDriverOptions options;
  options.namedPcms = halAlsaNamedPcms();
  return AlsaDriver::create(std::move(options), problem);
}

std::shared_ptr<HalDriver> buildSimulated(std::string* problem) {
  return SimulatedDriver::createDefault(problem);
}

}  // namespace

const std::vector<HalDriverEntry>& halDriverTable() {
  static const std::vector<HalDriverEntry> table{
      {"alsa", buildAlsa},
      {"simulated", buildSimulated},
  };
  return table;
}

std::string halDriverChoice() {
  // A variable that is set but empty counts as unset, so the stored setting still gets its turn.
  if (const char* env = std::getenv("ORVALIS_DRIVER"); env != nullptr && *env != '\0') return env;
  if (auto stored = UserDefaults::standard().stringForKey(std::string(kSettingsPrefix) + "_Driver"))
    if (!stored->empty()) return *stored;
  return "auto";
}

std::vector<std::string> halAlsaNamedPcms() {
  std::vector<std::string> names;
  const auto list = UserDefaults::standard().arrayForKey(std::string(kSettingsPrefix) + "_AlsaPCMs");
  if (!list) return names;
  // Entries that are not text, or are empty, are skipped without an error; order and duplicates
  // are kept.
  for (const auto& item : *list)
    if (item.is_string() && !item.get<std::string>().empty()) names.push_back(item.get<std::string>());
  return names;
}

std::shared_ptr<HalDriver> buildHalDriver(const std::string& name, std::string* problem) {
  const auto& table = halDriverTable();
  if (name == "auto") {
    std::string why;
    for (const auto& entry : table) {
      // Collected apart from *problem, which may be null. If all fail, the reasons join up as
      // "alsa: X; simulated: Y"; once a driver builds, earlier failures are dropped.
      std::string reason;
      if (auto driver = entry.build(&reason)) {
        // The simulated driver may say why it fell back to its built-in set.
        if (problem) *problem = reason;
        return driver;
      }
      why += (why.empty() ? "" : "; ") + std::string(entry.name) + ": " + reason;
    }
    if (problem) *problem = why;
    return nullptr;
  }
  // A driver asked for by name gets no fallback: its null and reason go straight to the caller.
  for (const auto& entry : table)
    if (name == entry.name) return entry.build(problem);
  if (problem) *problem = "no driver is named \"" + name + "\"";
  return nullptr;
}

}  // namespace orvalis
