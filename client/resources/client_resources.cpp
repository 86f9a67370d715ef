/*
 * Gives access to the compiled-in picture bundle and lets a test take one file out of it. The
 * scoped object lists the full bundle's files, writes all but the hidden one to disk, compiles
 * them into a second bundle and swaps that one into GLib's global registry. Its destructor swaps
 * the full bundle back. If the rebuild yields no bundle, the registry is left as it was.
 */
#include "client_resources.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>
#include <vector>

extern "C" GResource* tarnivex_get_resource(void);

namespace tarnivex::client {
namespace {

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
struct StrvDeleter {
  void operator()(char** p) const { g_strfreev(p); }
};

// Every file of the bundle under `folder` (which ends in '/'), depth first.
void listFiles(GResource* bundle, const std::string& folder, std::vector<std::string>& out) {
  std::unique_ptr<char*, StrvDeleter> children(
      g_resource_enumerate_children(bundle, folder.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
  if (!children)
    return;
  for (char** child = children.get(); *child != nullptr; ++child) {
    const std::string path = folder + *child;
    // GLib marks a child folder with a trailing slash, so the joined path meets this function's
    // own precondition: "/" gives "/assets/", then "/assets/brand/".
    if (std::string_view(*child).ends_with('/')) {
      listFiles(bundle, path, out);
    } else {
      out.push_back(path);
    }
  }
}

std::string markupEscaped(std::string_view text) {
  std::unique_ptr<char, GFreeDeleter> escaped(
      g_markup_escape_text(text.data(), static_cast<gssize>(text.size())));
  return escaped.get();
}

// The bundle's files minus `hidden`, compiled into a new bundle in a
// scratch folder that is removed again before returning.
GResource* bundleWithout(GResource* bundle, const std::string& hidden) {
  std::unique_ptr<char, GFreeDeleter> program(g_find_program_in_path("glib-compile-resources"));
  std::unique_ptr<char, GFreeDeleter> scratch(g_dir_make_tmp("tarnivex-resources-XXXXXX", nullptr));
  if (!program || !scratch)
    return nullptr;
  const std::filesystem::path root(scratch.get());

  std::vector<std::string> files;
  listFiles(bundle, "/", files);
  std::string manifest = "<?xml version=\"1.0\"?>\n<gresources><gresource prefix=\"/\">\n";
  bool copied = true;
  for (const auto& path : files) {
    // A `hidden` that matches no file drops nothing, and the result is then a full copy.
    if (path == hidden)
      continue;
    GBytes* bytes =
        g_resource_lookup_data(bundle, path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (bytes == nullptr) {
      copied = false;
      break;
    }
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // The leading slash has to go, since joining an absolute path would discard `root`:
    // "/assets/brand/x.png" lands in files/assets/brand/x.png under the scratch folder.
    const auto target = root / "files" / path.substr(1);
    std::filesystem::create_directories(target.parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // compiler reads it.
    std::ofstream(target, std::ios::binary).write(data, static_cast<std::streamsize>(size));
    g_bytes_unref(bytes);
    manifest += "<file>" + markupEscaped(path.substr(1)) + "</file>\n";
  }
  manifest += "</gresource></gresources>\n";

  GResource* reduced = nullptr;
  if (copied) {
    const auto manifestPath = (root / "bundle.xml").string();
    const auto targetPath = (root / "bundle.gresource").string();
    std::ofstream(manifestPath) << manifest;
    const std::string sourceDir = "--sourcedir=" + (root / "files").string();
    const std::string target = "--target=" + targetPath;
    const char* argv[] = {program.get(), sourceDir.c_str(), target.c_str(), manifestPath.c_str(),
                          nullptr};
    gint status = 0;
    // A true result only means the child ran; the wait status tells whether it also exited with 0.
    if (g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL,
                     nullptr, nullptr, nullptr, nullptr, &status, nullptr) &&
        g_spawn_check_wait_status(status, nullptr)) {
      // Loaded into memory (mapped, then the file goes), so the scratch
      // folder can go now.
      reduced = g_resource_load(targetPath.c_str(), nullptr);
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return reduced;
}

}  // namespace

GResource* EnsureClientResources() {
  // The generated constructor has registered it already; this call is what
  // keeps that code in a program linking the static core.
  return tarnivex_get_resource();
}

ScopedHiddenClientResource::ScopedHiddenClientResource(const std::string& path) {
  GResource* bundle = EnsureClientResources();
  reduced_ = bundleWithout(bundle, path);
  if (reduced_ != nullptr) {
    // The full bundle must leave the registry, or lookups would still find the hidden file there.
    g_resources_unregister(bundle);
    g_resources_register(reduced_);
  }
}

ScopedHiddenClientResource::~ScopedHiddenClientResource() {
  if (reduced_ == nullptr)
    return;
  g_resources_unregister(reduced_);
  g_resources_register(EnsureClientResources());
  // Drops the reference g_resource_load gave; the registry held its own.
  g_resource_unref(reduced_);
}

}  // namespace tarnivex::client
