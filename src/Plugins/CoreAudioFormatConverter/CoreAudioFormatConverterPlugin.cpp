/*
 * Adds three converter classes to the shared repository at load, each under the name its own class
 * reports. No converter is built here.
 */
#include "Plugins/CoreAudioFormatConverter/CoreAudioFormatConverterPlugin.h"

#include "Plugins/CoreAudioFormatConverter/CoreAudioFormatConverter.h"
#include "Plugins/CoreAudioFormatConverter/CoreAudioNoiseShapingFormatConverter.h"
#include "Plugins/CoreAudioFormatConverter/CoreAudioTPDFFormatConverter.h"
#include "processing/FormatConverterRepository.h"

namespace orvalis {

void CoreAudioFormatConverterPlugin::onLoad() {
  auto& repository = FormatConverterRepository::instance();
  repository.registerConverter(FormatConverterClass::of<CoreAudioFormatConverter>(),
                               CoreAudioFormatConverter::name());
  // Choosing this class does not guarantee dither: its build function returns a plain converter
  // when the depth is out of range or the platform refuses the settings.
  repository.registerConverter(FormatConverterClass::of<CoreAudioNoiseShapingFormatConverter>(),
                               CoreAudioNoiseShapingFormatConverter::name());
  repository.registerConverter(FormatConverterClass::of<CoreAudioTPDFFormatConverter>(),
                               CoreAudioTPDFFormatConverter::name());
}

}  // namespace orvalis
