// Plug-ins: host code the client reaches over channels. The view is the
// registry; a plug-in registers through a registrar obtained by its
// registration name, and may hand the registrar an object to keep alive for
// as long as the view lives.
#pragma once

#include <memory>
#include <string>

#include "messenger.h"

namespace tarnivex::engine {

class View;

class PluginRegistrar {
 public:
  virtual ~PluginRegistrar() = default;
  virtual Messenger& messenger() = 0;
  virtual View& view() = 0;
  // The plug-in's state, released when the view is disposed (before its
  // messenger goes away).
  virtual void AddPlugin(std::shared_ptr<void> plugin) = 0;
};

class PluginRegistry {
 public:
  virtual ~PluginRegistry() = default;
  // One registrar per call; releasing it does not release the plug-in.
  virtual std::unique_ptr<PluginRegistrar> GetRegistrarForPlugin(const std::string& name) = 0;
};

}  // namespace tarnivex::engine
