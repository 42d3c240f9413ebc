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

Result<SharedLibrary> SharedLibrary::load_first(
    const RuntimeLibrary& library, const std::function<Status(const SharedLibrary&)>& bind) {
  enum class Outcome { kAbsent, kBroken, kIncomplete };
  Outcome worst = Outcome::kAbsent;
  std::vector<std::string> causes;
  for (const std::string& soname : library.sonames) {
    auto loaded = load(soname);
    if (!loaded) {
      // glibc's dlerror() for a library that is nowhere on the search path; any other text
      // means a file was found and could not be loaded (another architecture, a library it
      // needs missing in turn).
      const std::string& why = loaded.error().causes().front();
      const bool absent =
          why.find("cannot open shared object file: No such file") != std::string::npos;
      if (!absent && worst == Outcome::kAbsent) worst = Outcome::kBroken;
      causes.push_back(why);
      continue;
    }
    Status bound = bind(*loaded);
    if (bound) return std::move(loaded).value();
    worst = Outcome::kIncomplete;
    causes.push_back(bound.error().message());
  }
  std::string names;
  for (const std::string& soname : library.sonames) {
    names += (names.empty() ? "" : " or ") + soname;
  }
  std::string message = library.road + " needs " + library.name + " (" + names + "), ";
  switch (worst) {
    case Outcome::kAbsent:
      message += "which is not installed: install it";
      break;
    case Outcome::kBroken:
      message += "which cannot be loaded: install it again";
      break;
    case Outcome::kIncomplete:
      message += "and the one installed is too old: install a newer one";
      break;
  }
  if (!library.way_out.empty()) message += ", or " + library.way_out;
  return Error(std::move(message), std::move(causes));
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
