/*
 * On load, hands the shared reader registry the strategy class together with its extension list,
 * which is nullopt when the platform cannot tell.
 */
#include "Plugins/CoreAudioFileIO/CoreAudioFileIOStrategyPlugin.h"

#include "CorePlayer/fileio/AudioFileIOStrategyRepository.h"
#include "Plugins/CoreAudioFileIO/CoreAudioFileIOStrategy.h"

namespace orvalis {

void CoreAudioFileIOStrategyPlugin::onLoad() {
  AudioFileIOStrategyRepository::instance().registerStrategy(CoreAudioFileIOStrategy::strategyClass(),
                                                             CoreAudioFileIOStrategy::supportedExtensions());
}

}  // namespace orvalis
