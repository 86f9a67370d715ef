// Registers the host's plug-ins with the view, in a fixed order.
#pragma once

#include "plugin_registry.h"

void register_plugins(tarnivex::engine::PluginRegistry* registry);
