#include "generated_plugin_registrant.h"

#include "plugins/secure_storage_plugin.h"
#include "plugins/url_launcher_plugin.h"

void register_plugins(tarnivex::engine::PluginRegistry* registry) {
  // Each registrar is released once its plug-in has registered; the view
  // keeps the plug-in.
  {
    std::unique_ptr<tarnivex::engine::PluginRegistrar> registrar =
        registry->GetRegistrarForPlugin(tarnivex::engine::kSecureStoragePluginName);
    tarnivex::engine::SecureStoragePluginRegisterWithRegistrar(registrar.get());
  }
  {
    std::unique_ptr<tarnivex::engine::PluginRegistrar> registrar =
        registry->GetRegistrarForPlugin(tarnivex::engine::kUrlLauncherPluginName);
    tarnivex::engine::UrlLauncherPluginRegisterWithRegistrar(registrar.get());
  }
}
