/*
 * Turns a theme mode into its stored text and back; the match is case-sensitive, so "Light" reads
 * as dark.
 */
#include "app/theme_preference.h"

namespace tarnivex::client {

ThemeMode ReadThemeMode(const PreferencesStore& preferences) {
  return preferences.getString(kThemePreferenceKey) == "light" ? ThemeMode::light : ThemeMode::dark;
}

std::string ThemeModeText(ThemeMode mode) {
  return mode == ThemeMode::light ? "light" : "dark";
}

}  // namespace tarnivex::client
