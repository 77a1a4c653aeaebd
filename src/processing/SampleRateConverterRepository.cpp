/*
 * Keeps the converter classes in one shared registry and decides the chain's output rate. The
 * configured class, or the fallback, serves both static methods: one picks a rate the device
 * offers, raises it under forced upsampling and caps it at the converter's limit, the other builds
 * a converter for two given rates. The supported rates must ascend, since the scans stop at their
 * first hit and the last element is read as the device's maximum.
 */
#include "processing/SampleRateConverterRepository.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "CorePlayer/records/CorePlayerPreferences.h"

namespace orvalis {

SampleRateConverterRepository& SampleRateConverterRepository::instance() {
  static SampleRateConverterRepository repository;
  return repository;
}

void SampleRateConverterRepository::registerSRC(const SampleRateConverterClass& cls,
                                                const std::string& name) {
  registry_.put(name, cls);
}

std::optional<SampleRateConverterClass> SampleRateConverterRepository::srcForName(
    std::string_view name) const {
  return registry_.find(name);
}

std::optional<SampleRateConverterClass> SampleRateConverterRepository::converterWithName(
    std::string_view name) const {
  return srcForName(name);
}

std::optional<SampleRateConverterClass> SampleRateConverterRepository::configuredSRC() const {
  if (auto cls = srcForName(CorePlayerPreferences::instance().srcStrategy())) return cls;
  return srcForName(kFallbackName);
}

std::vector<std::string> SampleRateConverterRepository::sampleRateConverterNames() const {
  return registry_.names();
}

std::unique_ptr<SampleRateConverter> SampleRateConverterRepository::converterForInputRate(
    int64_t inputRate, int64_t outputRate) {
  const auto cls = instance().configuredSRC();
  // The limit is checked before building, so a caller sees the same null for a missing class, too
  // high a rate and a refused pair.
  if (!cls || cls->maximumOutputRate() < outputRate) return nullptr;
  return cls->buildWithInputRate(double(inputRate), double(outputRate));
}

int64_t SampleRateConverterRepository::sampleRateForSupportedRates(const std::vector<int64_t>& supportedRates,
                                                                   int64_t inputRate) {
  // Also guards the back() call below, which needs at least one element.
  if (supportedRates.empty()) return inputRate;
  const CorePlayerPreferences& prefs = CorePlayerPreferences::instance();
  const int64_t limitSetting = prefs.limitSampleRate();
  const double limit = limitSetting == 0 ? 2147483647.0 : double(limitSetting);
  const double r = double(inputRate);
  const auto cls = instance().configuredSRC();
  // Without any converter class nothing caps the rate here; the chain then
  // finds no converter to build.
  const int64_t converterMax = cls ? cls->maximumOutputRate() : std::numeric_limits<int64_t>::max();
  // Exact whole multiples only: 88200 over 44100 passes, 96000 over 44100 gives 2 * 44100 = 88200
  // and fails. The test on small avoids a division by zero.
  auto isMultiple = [](double big, double small) {
    return small > 0 && big == std::floor(big / small) * small;
  };

  std::optional<double> base;
  // 1: the file's own rate.
  for (int64_t x : supportedRates) {
    if (double(x) == r && limit >= r) base = r;
  }
  // 2, 3: the lowest higher rate, of the same family first.
  for (int64_t x : supportedRates) {
    // A hit ends the scan, so the lowest match wins: 44100 on {48000, 88200} takes 88200 here,
    // before the next loop could take 48000.
    if (base) break;
    const double v = double(x);
    if (v > r && v <= limit && isMultiple(v, r)) base = v;
  }
  for (int64_t x : supportedRates) {
    if (base) break;
    const double v = double(x);
    if (v > r && v <= limit) base = v;
  }
  // 4, 5: the highest lower rate, of the same family first.
  for (auto it = supportedRates.rbegin(); !base && it != supportedRates.rend(); ++it) {
    // Scanning from the back makes the first hit the highest: 88200 on {44100, 48000} skips 48000
    // and takes 44100.
    const double v = double(*it);
    if (v < r && v <= limit && isMultiple(r, v)) base = v;
  }
  for (auto it = supportedRates.rbegin(); !base && it != supportedRates.rend(); ++it) {
    const double v = double(*it);
    if (v < r && v <= limit) base = v;
  }
  int64_t b = base ? int64_t(*base) : inputRate;

  // 7 - 10: forced upsampling, bounded by the device and the converter.
  const int64_t forced = prefs.forcedUpsampling();
  if (forced > 0) {
    const int64_t deviceMax = supportedRates.back();
    // 1 asks for the device's highest rate; a larger setting is itself the target rate.
    int64_t target = forced == 1 ? deviceMax : forced;
    if (target >= converterMax) target = converterMax;
    if (target > inputRate) {
      if (prefs.pow2Upsampling()) {
        // Doubles while the device lists the result: 44100 with a target of 192000 reaches 176400
        // if 88200 and 176400 are both listed, and a gap ends the climb.
        for (int64_t d = 2 * b; d <= target && std::find(supportedRates.begin(), supportedRates.end(), d) !=
                                                   supportedRates.end();
             d *= 2) {
          b = d;
        }
      } else {
        b = std::min(deviceMax, target);
      }
    }
  }
  // 11, 12: the converter's limit, and never a rate below 1.
  if (b != inputRate && b >= converterMax) b = converterMax;
  return b >= 1 ? b : inputRate;
}

}  // namespace orvalis
