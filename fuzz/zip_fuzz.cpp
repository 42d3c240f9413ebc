// ZIP extraction on an arbitrary archive, run in a fresh working directory that holds the
// archive itself (named like an entry it may hold) and one empty subdirectory "d". Next to the
// working directory lies an empty canary directory. Errors are valid outcomes; a finding is a
// crash, a sanitizer report, a hang, any file written outside the working directory, a
// changed archive, or a returned path that is not the working directory joined with a plain
// relative name. The same bytes are also read as a stream, as a download hands them over:
// wherever the central directory confirms the entry the stream took, the streamed content
// must be exactly what the extraction wrote.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "acquire/zip/zip_extract.h"
#include "acquire/zip/zip_stream.h"
#include "fuzz/fuzz_support.h"
#include "support/file.h"
#include "support/path.h"

namespace fs = std::filesystem;

namespace {

using korvane::fuzz::check;
using korvane::fuzz::fail;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The archive's bytes handed over in small pieces, as a download does.
class PieceSource final : public korvane::ByteSource {
 public:
  explicit PieceSource(std::string_view bytes) : bytes_(bytes) {}
  korvane::Result<size_t> read(char* data, size_t size) override {
    const size_t n = std::min({size, bytes_.size(), size_t{7919}});
    std::copy_n(bytes_.data(), n, data);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
};

std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& root = korvane::fuzz::scratch_root();
  const fs::path work = root / "work";
  const fs::path canary = root / "canary";
  const fs::path archive = work / "world.sql";
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  std::error_code ec;
  if (::chdir(root.c_str()) != 0) fail("cannot enter the scratch directory");
  fs::remove_all(work, ec);
  fs::create_directories(work / "d", ec);
  fs::create_directories(canary, ec);
  if (ec) fail("cannot prepare the scratch directory: " + ec.message());
  korvane::fuzz::write_file(archive, bytes);
  if (::chdir(work.c_str()) != 0) fail("cannot enter the working directory");

  const auto extracted = korvane::extract_zip(archive.string());

  check(listing(root) == std::set<std::string>{"canary", "work"},
        "a file was written next to the working directory");
  check(fs::is_empty(canary), "a file was written into the canary directory");
  check(read_file(archive) == bytes, "the archive was changed");
  for (const auto& entry : fs::recursive_directory_iterator(work)) {
    check(!entry.is_symlink(), "a symbolic link was created: " + entry.path().string());
  }
  if (extracted) {
    const std::string prefix = fs::current_path().string() + "/";
    const std::string& path = extracted.value();
    check(path.compare(0, prefix.size(), prefix) == 0,
          "extracted outside the working directory: " + path);
    const std::string_view name = std::string_view(path).substr(prefix.size());
    check(korvane::is_plain_relative_path(name) && name.size() >= 4 &&
              name.substr(name.size() - 4) == ".sql",
          "extracted an entry that does not qualify: " + path);
    check(fs::is_regular_file(path), "the returned path is not a file: " + path);
  }

  PieceSource pieces(bytes);
  auto outcome = korvane::stream_dump_entry(pieces, nullptr);
  if (const auto* streamed = std::get_if<korvane::StreamedEntry>(&outcome)) {
    auto fd = korvane::open_for_reading(archive.string());
    if (!fd) fail("cannot open the archive again");
    const auto chosen = korvane::choose_dump_entry(fd->get());
    // The product never lets a streamed entry take the archive's own place.
    if (chosen && korvane::is_same_entry(chosen.value(), *streamed) &&
        streamed->out_path != archive) {
      check(extracted.ok() && extracted.value() == streamed->out_path,
            "the stream took an entry the extraction did not write");
      std::string content;
      char buf[1 << 16];
      for (off_t at = 0;;) {
        const ssize_t n = ::pread(streamed->file.fd(), buf, sizeof buf, at);
        if (n <= 0) break;
        content.append(buf, static_cast<size_t>(n));
        at += n;
      }
      check(content == read_file(streamed->out_path),
            "the streamed content differs from the extracted one");
    }
  }
  check(listing(root) == std::set<std::string>{"canary", "work"},
        "the stream wrote next to the working directory");
  return 0;
}
