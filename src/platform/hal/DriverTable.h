#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/hal/HalDriver.h"

namespace orvalis {

// One driver the device server can host: its name and how to build it. The
// build answers null, with the reason in *problem, when the driver cannot
// serve on this machine.
struct HalDriverEntry {
  const char* name;
  std::shared_ptr<HalDriver> (*build)(std::string* problem);
};

// The drivers in the order "auto" tries them: ALSA, then the simulated one.
const std::vector<HalDriverEntry>& halDriverTable();

// The driver asked for: ORVALIS_DRIVER, else the setting "_Driver", else
// "auto".
std::string halDriverChoice();

// The PCMs named in the setting "_AlsaPCMs" (a JSON list of names).
std::vector<std::string> halAlsaNamedPcms();

// Builds the driver of that name; "auto" takes the first of the table that
// can serve. Null for an unknown name or a driver that cannot serve, with
// the reason in *problem.
std::shared_ptr<HalDriver> buildHalDriver(const std::string& name, std::string* problem);

}  // namespace orvalis
