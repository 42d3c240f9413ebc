#pragma once

#include <string>
#include <utility>

#include "support/error.h"

namespace korvane {

// A system library that only some roads use, loaded the first time one of them needs it
// rather than at start-up. libcurl alone brings some thirty libraries (TLS, SSH, LDAP,
// Kerberos ...), whose loading would otherwise cost every run, a scan of a local file
// included, more than the scan of a small dump. A library loaded here stays loaded until the
// process ends: those loaded this way keep global state for the life of the process.
class SharedLibrary {
 public:
  // Loads the library by its SONAME ("libcurl.so.4"), as the dynamic linker would at start-up.
  static Result<SharedLibrary> load(const std::string& soname);

  // Points `function` at the library's function `name`. F is the type that the library's
  // header declares for it (take it with decltype), so calls through the pointer are checked
  // as a direct call would be.
  template <typename F>
  Status bind(F*& function, const char* name) const {
    auto address = find(name);
    if (!address) return std::move(address).error();
    function = reinterpret_cast<F*>(*address);
    return {};
  }

  // Loads `soname` once per process and fills a table of its functions, declared with
  // KORVANE_FUNCTION_TABLE. Later calls give the first outcome, the first function missing
  // included. Each table is loaded from one place.
  template <typename Table>
  static Result<const Table*> load_table(const std::string& soname) {
    static const Result<Table> loaded = [&]() -> Result<Table> {
      auto library = load(soname);
      if (!library) return std::move(library).error();
      Table table;
      Status s;
      table.bind_all([&](auto& function, const char* name) {
        if (s) s = library->bind(function, name);
      });
      if (!s) return std::move(s).error();
      return table;
    }();
    if (!loaded) return loaded.error();
    return &loaded.value();
  }

 private:
  SharedLibrary(std::string soname, void* handle) : soname_(std::move(soname)), handle_(handle) {}
  Result<void*> find(const char* name) const;

  std::string soname_;
  void* handle_;
};

}  // namespace korvane

// Declares `Table`, a table of a library's functions for SharedLibrary::load_table, in which
// each function is named once: LIST(X) calls X(member, symbol) for each, and the table gets a
// pointer `member` of the type that the library's header declares for `symbol`, bound to the
// library's function of that name.
#define KORVANE_FUNCTION_TABLE(Table, LIST) \
  struct Table {                            \
    LIST(KORVANE_FUNCTION_TABLE_MEMBER_)    \
    template <typename Bind>                \
    void bind_all(const Bind& bind) {       \
      LIST(KORVANE_FUNCTION_TABLE_BIND_)    \
    }                                       \
  }
#define KORVANE_FUNCTION_TABLE_MEMBER_(member, symbol) decltype(&::symbol) member = nullptr;
#define KORVANE_FUNCTION_TABLE_BIND_(member, symbol) bind(member, #symbol);
