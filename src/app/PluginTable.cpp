#include "CoreAudioSupport/CoreAudioOutputPlugin.h"
#include "Plugins/CoreAudioFileIO/CoreAudioFileIOStrategyPlugin.h"
#include "Plugins/CoreAudioFormatConverter/CoreAudioFormatConverterPlugin.h"
#include "Plugins/CoreAudioSRC/CoreAudioSRCPlugin.h"
#include "app/MiscPlugin.h"
#include "app/PluginManager.h"
#include "dsd/DSDAudioOutputPlugin.h"
#include "iTunesControl/iTunesControlPlugin.h"
#include "processing/OrvalisFormatConverterPlugin.h"
#include "processing/SoXSRCPlugin.h"

namespace orvalis {
namespace {
template <class T>
PluginManager::Factory make() {
  return [] { return std::make_unique<T>(); };
}
}  // namespace

// Load order: library-player control, miscellaneous, file reader, own dither
// converter, platform format converters, device output, DSD output, platform
// resampler, SoX resamplers. A subsystem's plugin takes its place here when
// the subsystem joins the build.
std::vector<PluginManager::Factory> PluginManager::systemPlugins() {
  return {
      make<iTunesControlPlugin>(),
      make<MiscPlugin>(),
      make<CoreAudioFileIOStrategyPlugin>(),
      make<OrvalisFormatConverterPlugin>(),
      make<CoreAudioFormatConverterPlugin>(),
      make<CoreAudioOutputPlugin>(),
      make<DSDAudioOutputPlugin>(),
      make<CoreAudioSRCPlugin>(),
      make<SoXSRCPlugin>(),
  };
}

std::vector<PluginManager::Factory> PluginManager::playbackPlugins() {
  auto plugins = systemPlugins();
  plugins.erase(plugins.begin());
  return plugins;
}

}  // namespace orvalis
