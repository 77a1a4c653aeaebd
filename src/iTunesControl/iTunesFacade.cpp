/*
 * Picks the facade to use and holds the steps that facades share: completing a freshly read
 * snapshot and looking up a track's sound check in the library.
 */
#include "iTunesControl/iTunesFacade.h"

#include "CoreAudioSupport/AdvancedPreferences.h"
#include "app/services/SingletonRepository.h"
#include "iTunesControl/ASOCiTunesFacade.h"
#include "iTunesControl/ITMediaProvider.h"
#include "iTunesControl/ScriptingBridgeiTunesFacade.h"

namespace orvalis {

std::shared_ptr<iTunesFacade> iTunesFacade::instance() {
  const auto advanced = SingletonRepository::instance().instanceForProtocol<AdvancedPreferences>();
  if (advanced && advanced->useScriptingBridge()) return ScriptingBridgeiTunesFacade::instance();
  return ASOCiTunesFacade::instance();
}

std::optional<iTunesSnapshot> iTunesFacade::loadSnapshotWithOldSnapshot(const iTunesSnapshot* old) {
  if (old == nullptr) return std::nullopt;
  iTunesSnapshot snapshot = *old;
  completeSnapshot(snapshot);
  return snapshot;
}

double iTunesFacade::soundCheckFor(const std::optional<std::string>& persistentID) {
  const auto provider = ITMediaProvider::instance();
  if (!provider || !persistentID) return 0;
  return provider->soundCheckForPersistentID(*persistentID);
}

void iTunesFacade::completeSnapshot(iTunesSnapshot& snapshot) {
  // A track without a URL keeps the value it came with.
  if (snapshot.itnsCurrentTrackURL) snapshot.itnsSoundCheck = soundCheckFor(snapshot.itnsTrackId);
  // Meant to run once per freshly read track: the keyword turns false into true, and a second run
  // on the same snapshot would turn it back.
  if (!snapshot.itnsTrackComment.empty() &&
      snapshot.itnsTrackComment.find("fixedindexing") != std::string::npos)
    snapshot.itnsFixedIndexing = !snapshot.itnsFixedIndexing;
}

}  // namespace orvalis
