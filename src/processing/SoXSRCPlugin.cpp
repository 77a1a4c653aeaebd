/*
 * Makes three SoX converter classes available for selection at load. Each registration pairs a
 * class's static operations with its own display name, the key by which the shared repository
 * finds it.
 */
#include "processing/SoXSRCPlugin.h"

#include "processing/SampleRateConverterRepository.h"
#include "processing/SoxIntermediateSRC.h"
#include "processing/SoxLinearSRC.h"
#include "processing/SoxMinimumSRC.h"

namespace orvalis {

void SoXSRCPlugin::onLoad() {
  auto& repository = SampleRateConverterRepository::instance();
  repository.registerSRC(SampleRateConverterClass::of<SoxIntermediateSRC>(), SoxIntermediateSRC::name());
  repository.registerSRC(SampleRateConverterClass::of<SoxLinearSRC>(), SoxLinearSRC::name());
  repository.registerSRC(SampleRateConverterClass::of<SoxMinimumSRC>(), SoxMinimumSRC::name());
}

}  // namespace orvalis
