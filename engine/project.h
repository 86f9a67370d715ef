// What the engine runs: the client library's absolute path and the
// arguments handed to the client's entry point.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnivex::engine {

class Project {
 public:
  // The client library next to the running program (see
  // DefaultClientLibraryPath).
  static std::shared_ptr<Project> Create();
  // The client library at `relative_path` from the running program's folder,
  // for a program that carries its own build-time path (a test variant).
  static std::shared_ptr<Project> Create(std::string_view relative_path);
  explicit Project(std::string client_library_path);

  const std::string& client_library_path() const { return client_library_path_; }
  const std::vector<std::string>& entrypoint_arguments() const { return entrypoint_arguments_; }
  void SetEntrypointArguments(std::vector<std::string> arguments);

 private:
  std::string client_library_path_;
  std::vector<std::string> entrypoint_arguments_;
};

// The folder of /proc/self/exe joined with the relative path fixed at build
// time. Never read from the environment.
std::string DefaultClientLibraryPath();

// The folder of /proc/self/exe (links resolved) joined with `relative_path`,
// absolute and normalised.
std::string ClientLibraryPathNextToProgram(std::string_view relative_path);

}  // namespace tarnivex::engine
