#include "support/shared_library.h"

#include <dlfcn.h>

namespace korvane {

namespace {

std::string last_dl_error() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown error";
}

}  // namespace

Result<SharedLibrary> SharedLibrary::load(const std::string& soname) {
  // RTLD_LOCAL: the library's symbols serve only the pointers bound to them, and cannot stand
  // in for another library's.
  void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Error("cannot load " + soname, {last_dl_error()});
  return SharedLibrary(soname, handle);
}

Result<void*> SharedLibrary::find(const char* name) const {
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) {
    return Error("cannot find " + std::string(name) + " in " + soname_, {last_dl_error()});
  }
  return address;
}

}  // namespace korvane
