// Secure key-value storage for the client, in the desktop's secret service.
// Items use a schema of their own, apart from the host's VPN items.
//
// Method channel kSecureStorageChannel, arguments a map with string values:
//   "read"   {key}          -> the stored text, or null when there is none
//   "write"  {key, value}   -> null (replaces an existing item)
//   "delete" {key}          -> null (deleting a missing item is no error)
// Errors: "INVALID_ARGUMENT" for a missing or non-string key or value (also
// an empty key, a NUL in either, or an argument of another name),
// "SECURE_STORAGE_FAILED" when the secret service fails. Other methods are
// answered "not implemented". Calls are asynchronous: an unlock prompt never
// blocks the main loop.
#pragma once

#include "plugin_registry.h"

namespace tarnivex::engine {

inline constexpr char kSecureStoragePluginName[] = "SecureStoragePlugin";
inline constexpr char kSecureStorageChannel[] = "com.tarnivex.engine/secure_storage";
inline constexpr char kSecureStorageSchemaName[] = "com.tarnivex.client.SecureStorage";

void SecureStoragePluginRegisterWithRegistrar(PluginRegistrar* registrar);

}  // namespace tarnivex::engine
