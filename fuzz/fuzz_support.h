#pragma once

#include <sanitizer/common_interface_defs.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvane::fuzz {

// Reports a broken property and aborts, which libFuzzer records as a finding with the input.
// The report goes where the sanitizers report, which stays open when the runs discard the
// targets' own standard error (-close_fd_mask).
[[noreturn]] inline void fail(const std::string& what) {
  __sanitizer_report_error_summary(("FUZZ FINDING: " + what).c_str());
  std::abort();
}

inline void check(bool holds, const std::string& what) {
  if (!holds) fail(what);
}

// A fresh directory in the system's temporary directory ($TMPDIR), made on first use and removed
// when the process exits normally.
inline const std::filesystem::path& scratch_root() {
  static const std::filesystem::path* root = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("cannot create a scratch directory");
    // Never destroyed, so that the exit handler below can still read it.
    static const auto* path = new std::filesystem::path(std::filesystem::absolute(pattern));
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*path, ec);
    });
    return path;
  }();
  return *root;
}

// Writes `data` to `path`, replacing the file.
inline void write_file(const std::filesystem::path& path, std::string_view data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) fail("cannot create " + path.string());
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size()) {
    fail("cannot write " + path.string());
  }
  std::fclose(f);
}

}  // namespace korvane::fuzz
