#define G_LOG_DOMAIN "tarnivex-client"

#include "config/preferences_store.h"

#include <glib/gstdio.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace tarnivex::client {
namespace {

constexpr char kGroup[] = "Preferences";
constexpr char kFileName[] = "preferences.ini";

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, GErrorFree>;

// The environment name becomes one folder name whatever it holds: bytes
// outside [a-z0-9_-] are written as %XX, so no name can climb out of the
// folder or meet another's (an empty name, which nothing else escapes to,
// is "%").
std::string FolderNameFor(const std::string& environment) {
  if (environment.empty())
    return "%";
  std::string folder;
  for (const unsigned char c : environment) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      folder += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      folder += escaped;
    }
  }
  return folder;
}

// Key names the file can hold as they are, with room to spare: GKeyFile
// reads '[' as a locale suffix and trims spaces.
bool IsKeyName(const std::string& key) {
  if (key.empty())
    return false;
  for (const char c : key) {
    const bool allowed = g_ascii_isalnum(c) || c == '.' || c == '_' || c == '-';
    if (!allowed)
      return false;
  }
  return true;
}

}  // namespace

std::string PreferencesStore::PathFor(const std::string& environment) {
  g_autofree gchar* path = g_build_filename(g_get_user_config_dir(), "tarnivex",
                                            FolderNameFor(environment).c_str(), kFileName, nullptr);
  return path;
}

std::unique_ptr<PreferencesStore> PreferencesStore::Open(const std::string& environment) {
  return OpenAt(PathFor(environment));
}

std::unique_ptr<PreferencesStore> PreferencesStore::OpenAt(std::string path) {
  return std::unique_ptr<PreferencesStore>(new PreferencesStore(std::move(path)));
}

PreferencesStore::PreferencesStore(std::string path)
    : path_(std::move(path)), file_(g_key_file_new()) {
  GError* raw = nullptr;
  if (g_key_file_load_from_file(file_, path_.c_str(), G_KEY_FILE_NONE, &raw))
    return;
  const Error error(raw);
  // A parse can fail half way with part of the file loaded: start over
  // empty, so a damaged file gives no values at all.
  g_key_file_free(file_);
  file_ = g_key_file_new();
  if (!g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
    g_warning("The preferences in %s cannot be read, so none are used: %s", path_.c_str(),
              error->message);
  }
}

PreferencesStore::~PreferencesStore() {
  g_key_file_free(file_);
}

std::optional<std::string> PreferencesStore::getString(const std::string& key) const {
  if (!IsKeyName(key))
    return std::nullopt;
  // Errors only say that the key is missing or its text is not UTF-8:
  // either way there is no value.
  g_autofree gchar* value = g_key_file_get_string(file_, kGroup, key.c_str(), nullptr);
  if (!value)
    return std::nullopt;
  return std::string(value);
}

void PreferencesStore::setString(const std::string& key, const std::string& value) {
  if (!IsKeyName(key))
    throw std::invalid_argument("Not a preference key: \"" + key + "\"");
  if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr))
    throw std::invalid_argument("The value of preference " + key + " is not UTF-8");

  const std::optional<std::string> previous = getString(key);
  g_key_file_set_string(file_, kGroup, key.c_str(), value.c_str());
  gsize length = 0;
  g_autofree gchar* data = g_key_file_to_data(file_, &length, nullptr);

  GError* raw = nullptr;
  g_autofree gchar* folder = g_path_get_dirname(path_.c_str());
  bool saved = false;
  if (g_mkdir_with_parents(folder, 0700) != 0) {
    const int code = errno;
    g_set_error(&raw, G_FILE_ERROR, g_file_error_from_errno(code), "cannot create %s: %s", folder,
                g_strerror(code));
  } else {
    // Written to a temporary file and renamed over the old one, so a crash
    // leaves either the old file or the new one, never half of it.
    saved = g_file_set_contents_full(path_.c_str(), data, static_cast<gssize>(length),
                                     G_FILE_SET_CONTENTS_CONSISTENT, 0600, &raw);
  }
  if (saved)
    return;
  const Error error(raw);
  // Memory keeps matching the file.
  if (previous) {
    g_key_file_set_string(file_, kGroup, key.c_str(), previous->c_str());
  } else {
    g_key_file_remove_key(file_, kGroup, key.c_str(), nullptr);
  }
  throw PreferencesWriteError("Could not save the preferences in " + path_ + ": " + error->message);
}

}  // namespace tarnivex::client
