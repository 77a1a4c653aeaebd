/*
 * Hands out the build's ORVALIS_VERSION macro as the release string.
 */
#include "app/ApplicationInfo.h"

namespace orvalis {

const char* ApplicationInfo::shortVersion() {
  return ORVALIS_VERSION;
}

}  // namespace orvalis
