/*
 * Fills the table of page classes and adds the first names to the registered list; the window
 * later joins the two by class name. Class::of reduces a page type to plain function pointers, so
 * the window can order, label and build it without knowing the type.
 */
#include "preferences/PreferencePages.h"

#include "preferences/CoreAudioOutputAdvancedPreferencesController.h"
#include "preferences/CorePlayerGeneralPreferencesController.h"
#include "preferences/CorePlayerSoundPreferencesController.h"
#include "preferences/DSDPreferencesController.h"
#include "preferences/PreferencesRepository.h"
#include "preferences/iTunesPreferencesController.h"

namespace orvalis {

void installPreferencePages() {
  // registerController() appends without looking for duplicates, so a second run would list both
  // names twice; the flag prevents that.
  static bool installed = false;
  if (installed) return;
  installed = true;
  using Class = PreferencesViewControllerClass;
  for (const Class& cls : {
           Class::of<CorePlayerGeneralPreferencesController>(
               CorePlayerGeneralPreferencesController::kClassName),
           Class::of<CorePlayerSoundPreferencesController>(CorePlayerSoundPreferencesController::kClassName),
           Class::of<iTunesPreferencesController>(iTunesPreferencesController::kClassName),
           Class::of<DSDPreferencesController>(DSDPreferencesController::kClassName),
           Class::of<CoreAudioOutputAdvancedPreferencesController>(
               CoreAudioOutputAdvancedPreferencesController::kClassName),
       })
    PreferencesPageClasses::add(cls);
  // The other three classes can now be found by name, but the window passes them over unless their
  // names are registered before it is built.
  auto& repository = PreferencesRepository::instance();
  repository.registerController(CorePlayerGeneralPreferencesController::kClassName);
  repository.registerController(CorePlayerSoundPreferencesController::kClassName);
}

}  // namespace orvalis
