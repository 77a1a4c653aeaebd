/*
 * Registers the CoreAudioSRC class with the shared sample-rate converter repository when the
 * plugin loads, under the class's own name.
 */
#include "Plugins/CoreAudioSRC/CoreAudioSRCPlugin.h"

#include "Plugins/CoreAudioSRC/CoreAudioSRC.h"
#include "processing/SampleRateConverterRepository.h"

namespace orvalis {

void CoreAudioSRCPlugin::onLoad() {
  SampleRateConverterRepository::instance().registerSRC(SampleRateConverterClass::of<CoreAudioSRC>(),
                                                        CoreAudioSRC::name());
}

}  // namespace orvalis
