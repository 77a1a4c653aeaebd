/*
 * Publishes a SimpleVolumeControl as the VolumeControl service on load and withdraws it on unload;
 * MediaKeys finds it there in between.
 */
#include "app/MiscPlugin.h"

#include "app/SimpleVolumeControl.h"
#include "app/services/SingletonRepository.h"

namespace orvalis {

void MiscPlugin::onLoad() {
  SingletonRepository::instance().registerInstanceForProtocol<VolumeControl>(
      std::make_shared<SimpleVolumeControl>());
}

void MiscPlugin::onUnload() {
  SingletonRepository::instance().unregisterInstanceForProtocol<VolumeControl>();
}

}  // namespace orvalis
