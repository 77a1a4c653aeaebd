#pragma once

// The class names under which the subsystems register their pages with
// PreferencesRepository; the window's page classes carry the same names.
namespace orvalis::preference_pages {

inline constexpr const char* kGeneral = "CorePlayerGeneralPreferencesController";
inline constexpr const char* kSound = "CorePlayerSoundPreferencesController";
inline constexpr const char* kiTunes = "iTunesPreferencesController";
inline constexpr const char* kDSD = "DSDPreferencesController";
inline constexpr const char* kAdvanced = "CoreAudioOutputAdvancedPreferencesController";

}  // namespace orvalis::preference_pages
