#include "processing/SoftwareVolumeStrategyRepository.h"

#include "processing/SimpleSoftwareVolume.h"

namespace orvalis {

SoftwareVolumeStrategyRepository& SoftwareVolumeStrategyRepository::instance() {
  static SoftwareVolumeStrategyRepository repository;
  return repository;
}

SoftwareVolumeStrategyRepository::SoftwareVolumeStrategyRepository() {
  // Registered here rather than by a static registrar, whose order against
  // the first lookup (and the linker's dead-stripping) nothing guarantees.
  registry_.put(SimpleSoftwareVolume::name(), SoftwareVolumeClass::of<SimpleSoftwareVolume>());
}

void SoftwareVolumeStrategyRepository::registerStrategy(const SoftwareVolumeClass& cls,
                                                        const std::string& name) {
  registry_.put(name, cls);
}

std::optional<SoftwareVolumeClass> SoftwareVolumeStrategyRepository::strategyForName(
    std::string_view name) const {
  return registry_.find(name);
}

std::optional<SoftwareVolumeClass> SoftwareVolumeStrategyRepository::configuredStrategy() const {
  return strategyForName(kSimpleName);
}

}  // namespace orvalis
