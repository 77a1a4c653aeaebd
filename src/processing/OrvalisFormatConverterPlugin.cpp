/*
 * Puts the dithering converter class into the shared format converter repository at load, so it
 * can be found by its display name.
 */
#include "processing/OrvalisFormatConverterPlugin.h"

#include "processing/FormatConverterRepository.h"
#include "processing/TPDFFormatConverter.h"

namespace orvalis {

void OrvalisFormatConverterPlugin::onLoad() {
  FormatConverterRepository::instance().registerConverter(FormatConverterClass::of<TPDFFormatConverter>(),
                                                          TPDFFormatConverter::name());
}

}  // namespace orvalis
