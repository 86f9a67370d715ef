#include "project.h"

#include <filesystem>
#include <system_error>
#include <utility>

#ifndef TARNIVEX_CLIENT_LIBRARY_RELATIVE_PATH
#error "TARNIVEX_CLIENT_LIBRARY_RELATIVE_PATH must name the client library's place"
#endif

namespace tarnivex::engine {

std::shared_ptr<Project> Project::Create() {
  return std::make_shared<Project>(DefaultClientLibraryPath());
}

std::shared_ptr<Project> Project::Create(std::string_view relative_path) {
  return std::make_shared<Project>(ClientLibraryPathNextToProgram(relative_path));
}

Project::Project(std::string client_library_path)
    : client_library_path_(std::move(client_library_path)) {}

void Project::SetEntrypointArguments(std::vector<std::string> arguments) {
  entrypoint_arguments_ = std::move(arguments);
}

std::string ClientLibraryPathNextToProgram(std::string_view relative_path) {
  // The program's real place, so a symbolic link to it (a launcher in
  // /usr/bin) still finds the library beside the real file.
  std::error_code error;
  std::filesystem::path program = std::filesystem::canonical("/proc/self/exe", error);
  if (error) {
    program = std::filesystem::read_symlink("/proc/self/exe", error);
  }
  std::filesystem::path path = program.parent_path() / std::filesystem::path(relative_path);
  // Absolute and without "." or "..": what dlopen gets is what a message
  // shows. The library itself need not exist (loading reports that).
  return std::filesystem::absolute(path, error).lexically_normal().string();
}

std::string DefaultClientLibraryPath() {
  return ClientLibraryPathNextToProgram(TARNIVEX_CLIENT_LIBRARY_RELATIVE_PATH);
}

}  // namespace tarnivex::engine
