// The stored theme mode: one text in the preferences store.
#pragma once

#include <string>

#include "config/preferences_store.h"
#include "ui/app_theme.h"

namespace tarnivex::client {

inline constexpr char kThemePreferenceKey[] = "tarnivex.appearance.theme.v1";

// Exactly "light" gives light; anything else, nothing stored included,
// gives dark.
ThemeMode ReadThemeMode(const PreferencesStore& preferences);
// "light" or "dark".
std::string ThemeModeText(ThemeMode mode);

}  // namespace tarnivex::client
