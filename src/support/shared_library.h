#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/error.h"

namespace korvane {

// A system library that only some roads use, loaded the first time one of them needs it
// rather than at start-up. libcurl alone brings some thirty libraries (TLS, SSH, LDAP,
// Kerberos ...), whose loading would otherwise cost every run, a scan of a local file
// included, more than the scan of a small dump. A library loaded here stays loaded until the
// process ends: those loaded this way keep global state for the life of the process.
//
// A road that needs one names it as a RuntimeLibrary: what it is, the SONAMEs it goes by on
// common distributions, and what to tell the user when none of them is installed.
struct RuntimeLibrary {
  std::string name;                  // "libcurl"
  std::vector<std::string> sonames;  // tried in this order: "libcurl.so.4", "libcurl-gnutls.so.4"
  std::string road;                  // what needs it: "downloading"
  std::string way_out;               // what else the user can do: "give --input"
};

class SharedLibrary {
 public:
  // Loads the library by its SONAME ("libcurl.so.4"), as the dynamic linker would at start-up.
  static Result<SharedLibrary> load(const std::string& soname);

  // The SONAME it was loaded by.
  const std::string& soname() const { return soname_; }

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

  // Tries the library's SONAMEs in order and gives the first that loads and on which `bind`
  // succeeds. When none does, the error names the road, the library and its SONAMEs, says
  // whether none is installed, one cannot be loaded or one lacks a function, and gives the
  // way out ("downloading needs libcurl (libcurl.so.4 or libcurl-gnutls.so.4), which is not
  // installed: install it, or give --input"); its causes are what each attempt met.
  static Result<SharedLibrary> load_first(const RuntimeLibrary& library,
                                          const std::function<Status(const SharedLibrary&)>& bind);

  // Loads `library` once per process (see load_first) and fills a table of its functions,
  // declared with KORVANE_FUNCTION_TABLE. Later calls give the first outcome. Each table is
  // loaded from one place.
  template <typename Table>
  static Result<const Table*> load_table(const RuntimeLibrary& library) {
    static const Result<Table> loaded = [&]() -> Result<Table> {
      Table table;
      auto found = load_first(library, [&](const SharedLibrary& candidate) {
        Status s;
        table = Table();
        table.bind_all([&](auto& function, const char* name) {
          if (s) s = candidate.bind(function, name);
        });
        return s;
      });
      if (!found) return std::move(found).error();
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
