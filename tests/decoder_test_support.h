#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace korvane::testing {

// SQL-like text of about `bytes` bytes, the same on every call: enough variety that every
// method produces literals, near and far matches.
std::string dump_like_text(size_t bytes);

// The compressed data of an entry as tests/fixtures/make_zip.py writes it for `method`
// ("bzip2", "lzma", "ppmd", ...), and the general-purpose flags that go with it.
struct Payload {
  std::string data;
  uint16_t flags = 0;
};
Payload compress_payload(const std::string& method, const std::string& text);

// The same for several methods at once, by method.
std::map<std::string, Payload> compress_payloads(const std::vector<std::string>& methods,
                                                 const std::string& text);

// What decoding one entry's data gave: the bytes decoded up to the end or an error.
struct Decoded {
  std::string text;
  std::string error;     // empty on success
  bool at_open = false;  // the error came from opening the decoder
};

struct DecodeOptions {
  bool show_head = true;      // show the decoder the head of the data when it is opened
  size_t out_step = 1 << 16;  // room given to each read
};

// Decodes `data` as an entry's compressed data, the way the extraction does: the first
// kEntryHeadSize bytes as the head, the whole data through an EntryInput over a file.
Decoded decode_entry_data(uint16_t method, uint16_t flags, uint64_t uncompressed_size,
                          const std::string& data, const DecodeOptions& options = {});

// Runs `body` in a child process that may map no more than `headroom` bytes beyond what this
// process has mapped, so that any attempt to allocate memory near a decoder's bound fails
// there, and returns what `body` returned (or how the child ended). Under the address and
// thread sanitizers, which map memory of their own, the address space is left unlimited.
std::string in_bounded_child(uint64_t headroom, const std::function<std::string()>& body);

}  // namespace korvane::testing
