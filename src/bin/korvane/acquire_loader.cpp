/*
 * Opens a shared module at run time and hands out its function table. The running binary's own
 * path gives the directory from which the candidates are built. Only a failed dlopen moves on to
 * the next candidate; a missing symbol or a version mismatch ends the search at once.
 */
#include "bin/korvane/acquire_loader.h"

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <vector>

#ifndef KORVANE_MODULE_RELDIR
#define KORVANE_MODULE_RELDIR "../lib/korvane"
#endif

namespace korvane {

namespace {

constexpr const char* kModuleName = "korvane-acquire.so";

Error load_error(const std::string& reason) {
  return Error("cannot load the download and ZIP support: " + reason);
}

Result<const AcquireApi*> load() {
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return load_error(Error::from_errno(errno).message());
  // readlink adds no terminator, so the length comes from its result.
  const std::string path(exe, static_cast<size_t>(n));
  std::string first_reason;
  for (const std::string& candidate : acquire_module_candidates(path.substr(0, path.rfind('/')))) {
    void* module = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      // When no candidate opens, the first one's reason is reported.
      if (first_reason.empty()) first_reason = ::dlerror();
      continue;
    }
    using Entry = const AcquireApi* (*)();
    const auto entry = reinterpret_cast<Entry>(::dlsym(module, kAcquireApiSymbol));
    if (entry == nullptr) return load_error(::dlerror());
    const AcquireApi* api = entry();
    if (api == nullptr || api->version != kAcquireApiVersion) {
      return load_error(candidate + " belongs to another version of korvane");
    }
    return api;  // never unloaded: the process ends first
  }
  return load_error(first_reason);
}

}  // namespace

std::vector<std::string> acquire_module_candidates(const std::string& binary_dir) {
  // For "/opt/bin" and the default directory, the first candidate is
  // "/opt/bin/../lib/korvane/korvane-acquire.so".
  return {binary_dir + "/" KORVANE_MODULE_RELDIR "/" + kModuleName, binary_dir + "/" + kModuleName};
}

Result<const AcquireApi*> load_acquire_api() {
  // The static keeps a failure as well as a success, so a failed load is not retried.
  static const Result<const AcquireApi*> loaded = load();
  return loaded;
}

}  // namespace korvane
