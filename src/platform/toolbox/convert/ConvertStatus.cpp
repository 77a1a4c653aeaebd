/*
 * Gives each converter status a fixed text; the strings are literals, so callers may keep the
 * pointer and must not free it.
 */
#include "platform/toolbox/convert/ConvertStatus.h"

namespace orvalis {

const char* describeConvertStatus(ConvertStatus status) {
  switch (status) {
    case ConvertStatus::ok:
      return "no error";
    case ConvertStatus::formatNotSupported:
      return "format not supported";
    case ConvertStatus::propertyNotSupported:
      return "property not supported";
    case ConvertStatus::badPropertyValue:
      return "bad property value";
    case ConvertStatus::badInputSize:
      return "input is not a whole number of frames";
    case ConvertStatus::outputTooSmall:
      return "output buffer too small";
    case ConvertStatus::resamplerFailed:
      return "resampler failed";
  }
  // Reached only by a number cast to the enum that matches no enumerator.
  return "unknown status";
}

}  // namespace orvalis
