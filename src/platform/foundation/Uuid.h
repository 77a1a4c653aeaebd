#pragma once

#include <string>

namespace orvalis {

// A random (version 4) UUID in its canonical 36-character form, upper-case.
std::string makeRandomUuid();

}  // namespace orvalis
