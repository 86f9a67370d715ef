// The client's preferences (so far only the theme): a key file under the
// user's configuration folder, one per environment,
//   $XDG_CONFIG_HOME/tarnivex/<environment>/preferences.ini
// loaded once when opened, so reads are immediate; each write saves the
// whole file atomically.
#pragma once

#include <glib.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace tarnivex::client {

// A preference could not be saved. The value in memory is unchanged.
class PreferencesWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PreferencesStore {
 public:
  // Loads the environment's file. A missing file reads as empty; a file
  // that cannot be read or parsed also reads as empty, with a warning, and
  // is left as it is until the next write replaces it.
  static std::unique_ptr<PreferencesStore> Open(const std::string& environment);
  // The same at an explicit path (the folder is created on first write).
  static std::unique_ptr<PreferencesStore> OpenAt(std::string path);

  ~PreferencesStore();
  PreferencesStore(const PreferencesStore&) = delete;
  PreferencesStore& operator=(const PreferencesStore&) = delete;

  // Where `environment`'s file lives.
  static std::string PathFor(const std::string& environment);
  const std::string& path() const { return path_; }

  // The loaded or last written text, or nothing.
  std::optional<std::string> getString(const std::string& key) const;
  // Stores `value` and saves the file; throws PreferencesWriteError when
  // saving fails, std::invalid_argument for a key the file cannot hold or
  // a value that is not UTF-8.
  void setString(const std::string& key, const std::string& value);

 private:
  explicit PreferencesStore(std::string path);

  std::string path_;
  GKeyFile* file_;
};

}  // namespace tarnivex::client
