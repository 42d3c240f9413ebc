#include "decoder_test_support.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "acquire/zip/entry_decoder.h"
#include "acquire/zip/entry_input.h"
#include "support/file.h"
#include "test_support.h"

namespace korvane::testing {

std::string dump_like_text(size_t bytes) {
  static const char* const kNames[] = {"Banderling", "Olthoi", "Mosswart", "Virindi", "Drudge",
                                       "Lugian",     "Tusker", "Shadow",   "Golem",   "Monouga"};
  std::string text = "LOCK TABLES `weenie_properties_float` WRITE;\n";
  uint32_t x = 2463534242u;
  while (text.size() < bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    text += "INSERT INTO `weenie` VALUES (" + std::to_string(x % 90000) + ",'" + kNames[x % 10] +
            kNames[(x >> 8) % 10] + "'," + std::to_string(x % 7 == 0 ? 10 : 1) + ",'2021-11-0" +
            std::to_string(1 + x % 9) + " 00:00:00');\n";
    text += "INSERT INTO `weenie_properties_float` VALUES (" + std::to_string(x % 90000) + "," +
            std::to_string(64 + (x >> 4) % 7) + ",0." + std::to_string(x % 997) + ");\n";
  }
  return text;
}

std::map<std::string, Payload> compress_payloads(const std::vector<std::string>& methods,
                                                 const std::string& text) {
  TempDir dir;
  write_file(dir.file("in"), text);
  std::vector<std::string> argv = {"/usr/bin/env",
                                   "python3",
                                   "-c",
                                   "import sys\n"
                                   "sys.path.insert(0, sys.argv[1])\n"
                                   "import make_zip\n"
                                   "data = open(sys.argv[2], 'rb').read()\n"
                                   "for i, method in enumerate(sys.argv[4:]):\n"
                                   "    body, flags = make_zip.compress(method, data)\n"
                                   "    open(sys.argv[3] + str(i), 'wb').write(body)\n"
                                   "    print(flags)\n",
                                   std::string(KORVANE_SOURCE_DIR) + "/tests/fixtures",
                                   dir.file("in"),
                                   dir.file("out")};
  argv.insert(argv.end(), methods.begin(), methods.end());
  const auto r = run_process(argv);
  if (r.status != 0) throw std::runtime_error("compressing failed: " + r.err);
  std::map<std::string, Payload> payloads;
  std::istringstream flags(r.out);
  for (size_t i = 0; i < methods.size(); ++i) {
    unsigned f = 0;
    flags >> f;
    payloads[methods[i]] =
        Payload{read_file(dir.file("out" + std::to_string(i))), static_cast<uint16_t>(f)};
  }
  return payloads;
}

Payload compress_payload(const std::string& method, const std::string& text) {
  return compress_payloads({method}, text).at(method);
}

Decoded decode_entry_data(uint16_t method, uint16_t flags, uint64_t uncompressed_size,
                          const std::string& data, const DecodeOptions& options) {
  TempDir dir;
  write_file(dir.file("data"), data);
  auto fd = open_for_reading(dir.file("data"));
  if (!fd) throw std::runtime_error(fd.error().message());

  Decoded decoded;
  const auto bytes = reinterpret_cast<const uint8_t*>(data.data());
  std::span<const uint8_t> head;
  if (options.show_head) head = {bytes, std::min(data.size(), kEntryHeadSize)};
  const EntryInfo info{method, flags, data.size(), uncompressed_size};
  EntryInput input(fd->get(), 0, data.size());
  auto decoder = open_entry_decoder(info, head, input);
  if (!decoder) {
    decoded.error = decoder.error().message();
    decoded.at_open = true;
    return decoded;
  }
  std::vector<uint8_t> out(options.out_step);
  for (;;) {
    auto n = (*decoder)->read(out);
    if (!n) {
      decoded.error = n.error().message();
      return decoded;
    }
    if (*n == 0) return decoded;
    decoded.text.append(reinterpret_cast<const char*>(out.data()), *n);
  }
}

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kLimitAddressSpace = false;
#else
constexpr bool kLimitAddressSpace = true;
#endif

uint64_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

std::string in_bounded_child(uint64_t headroom, const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    if (kLimitAddressSpace) {
      // Read once: reading it maps and frees a buffer, so two reads can differ, and a soft
      // limit above the hard one is refused.
      const rlim_t bound = mapped_bytes() + headroom;
      const rlimit limit{bound, bound};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    }
    const std::string result = body();
    size_t done = 0;
    while (done < result.size()) {
      const ssize_t n = ::write(fds[1], result.data() + done, result.size() - done);
      if (n <= 0) ::_exit(4);
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string result;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    result.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "the child ended with status " + std::to_string(status);
  }
  return result;
}

}  // namespace korvane::testing
