// Opens web links in the desktop's default handler.
//
// Method channel kUrlLauncherChannel:
//   "launch" {url} -> null once the handler was started
// Errors: "INVALID_ARGUMENT" (missing or non-string url, or an argument of
// another name), "URL_REFUSED" (not an absolute http or https URL with a
// host, or a character outside visible ASCII in it), "LAUNCH_FAILED" (no
// handler, or it could not be started). Other methods are answered "not implemented".
#pragma once

#include "plugin_registry.h"

namespace tarnivex::engine {

inline constexpr char kUrlLauncherPluginName[] = "UrlLauncherPlugin";
inline constexpr char kUrlLauncherChannel[] = "com.tarnivex.engine/url_launcher";

void UrlLauncherPluginRegisterWithRegistrar(PluginRegistrar* registrar);

}  // namespace tarnivex::engine
