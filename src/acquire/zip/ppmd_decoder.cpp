#include "acquire/zip/ppmd_decoder.h"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "acquire/zip/zip_records.h"
#include "support/shared_library.h"

namespace korvane {

namespace {

constexpr size_t kPpmdHeaderSize = 2;
// libarchive's number for an unclassified error (ARCHIVE_ERRNO_MISC, which its public header
// does not define): -1 on every POSIX system.
constexpr int kArchiveErrnoMisc = -1;

// libarchive, loaded when the first PPMd entry is met (see SharedLibrary): no other method
// needs it. The functions used here, with the types its header declares.
#define KORVANE_ARCHIVE_FUNCTIONS(X)                                    \
  X(read_new, archive_read_new)                                         \
  X(read_free, archive_read_free)                                       \
  X(support_zip_streamable, archive_read_support_format_zip_streamable) \
  X(set_format_option, archive_read_set_format_option)                  \
  X(read_open, archive_read_open)                                       \
  X(next_header, archive_read_next_header)                              \
  X(data_block, archive_read_data_block)                                \
  X(set_error, archive_set_error)                                       \
  X(filter_bytes, archive_filter_bytes)                                 \
  X(error_string, archive_error_string)                                 \
  X(error_number, archive_errno)
KORVANE_FUNCTION_TABLE(Archive, KORVANE_ARCHIVE_FUNCTIONS);
#undef KORVANE_ARCHIVE_FUNCTIONS

Result<const Archive*> load_archive() {
  return SharedLibrary::load_table<Archive>(archive_library());
}

struct ArchiveDeleter {
  void operator()(archive* a) const { read_free(a); }
  decltype(&::archive_read_free) read_free;
};

// A local file header of one PPMd entry with the sizes of `info`, followed by the entry's 2-byte
// PPMd header.
std::vector<uint8_t> local_header(const EntryInfo& info, std::span<const uint8_t> ppmd_header) {
  ZipRecord record;
  record.name = "e";
  record.flags = 0;  // sizes in this header, no encryption
  record.method = kZipMethodPpmd;
  record.crc32 = 0;  // the caller checks it, libarchive is told not to
  record.compressed_size = info.compressed_size;
  record.uncompressed_size = info.uncompressed_size;
  std::vector<uint8_t> out = make_zip64_local_header(record, 63);
  out.insert(out.end(), ppmd_header.begin(), ppmd_header.end());
  return out;
}

// libarchive reads a synthesized ZIP stream: the local header made above, then the entry's
// data after its PPMd header, pulled from the EntryInput. It is the only reader of that stream.
class PpmdDecoder final : public EntryDecoder {
 public:
  PpmdDecoder(const Archive& api, const EntryInfo& info, std::span<const uint8_t> ppmd_header,
              EntryInput& input)
      : api_(api),
        input_(input),
        compressed_size_(info.compressed_size),
        header_(local_header(info, ppmd_header)),
        archive_(nullptr, ArchiveDeleter{api.read_free}) {}

  Status open() {
    archive_.reset(api_.read_new());
    if (!archive_) return Error("out of memory for the PPMd decoder");
    archive* a = archive_.get();
    api_.support_zip_streamable(a);
    // The entry's CRC-32 is not known here; the caller checks it once the data is decoded.
    if (api_.set_format_option(a, "zip", "ignorecrc32", "1") != ARCHIVE_OK) {
      return failure();
    }
    if (api_.read_open(a, this, nullptr, &PpmdDecoder::read_callback, nullptr) != ARCHIVE_OK) {
      return failure();
    }
    archive_entry* entry = nullptr;
    if (api_.next_header(a, &entry) != ARCHIVE_OK) return failure();
    return {};
  }

  Result<size_t> read(std::span<uint8_t> out) override {
    while (block_.empty()) {
      if (entry_ended_) return size_t{0};
      const void* data = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int r = api_.data_block(archive_.get(), &data, &size, &offset);
      if (r == ARCHIVE_EOF) return size_t{0};
      if (r != ARCHIVE_OK) {
        if (!at_entry_checks(r)) return failure();
        // The stream's end marker came, and libarchive compared the sizes of the local header
        // with what it read. Its verdict is not ours: the uncompressed size and the CRC-32 are
        // the caller's to check, and a stream that ends before the entry's data does is PPMd's
        // one sign of damage. The block decoded last comes with the verdict.
        if (Status s = check_stream_end(); !s) return std::move(s).error();
        entry_ended_ = true;
      }
      block_ = std::span<const uint8_t>(static_cast<const uint8_t*>(data), size);
    }
    const size_t n = std::min(out.size(), block_.size());
    std::copy_n(block_.begin(), n, out.begin());
    block_ = block_.subspan(n);
    return n;
  }

 private:
  static la_ssize_t read_callback(archive* a, void* self, const void** buffer) {
    return static_cast<PpmdDecoder*>(self)->supply(a, buffer);
  }

  la_ssize_t supply(archive* a, const void** buffer) {
    if (!header_given_) {
      header_given_ = true;
      *buffer = header_.data();
      return static_cast<la_ssize_t>(header_.size());
    }
    auto piece = input_.next();
    if (!piece) {
      input_error_ = std::move(piece).error();
      api_.set_error(a, EIO, "%s", input_error_->message().c_str());
      return -1;
    }
    // The PPMd header went out with the local header, as checked at open.
    const size_t skip = std::min(skip_, piece->size());
    skip_ -= skip;
    *piece = piece->subspan(skip);
    if (piece->empty() && skip > 0 && input_.remaining() > 0) return supply(a, buffer);
    if (piece->empty()) input_ended_ = true;
    *buffer = piece->data();
    return static_cast<la_ssize_t>(piece->size());
  }

  // Whether a status other than ARCHIVE_OK is libarchive's check of the entry's sizes at the
  // end of the stream rather than a failure to decode. Releases differ in how loudly they report
  // a size that does not match (3.6 warns, 3.7 fails the entry), but they report it, and only
  // it, as an unclassified error: damaged data and a lack of memory have numbers of their own.
  bool at_entry_checks(int status) const {
    return (status == ARCHIVE_WARN || status == ARCHIVE_FAILED) &&
           api_.error_number(archive_.get()) == kArchiveErrnoMisc;
  }

  // Fails unless the PPMd stream took all of the entry's data.
  Status check_stream_end() {
    const la_int64_t read = api_.filter_bytes(archive_.get(), 0);
    const uint64_t taken =
        read < 0 ? 0 : static_cast<uint64_t>(read) - (header_.size() - kPpmdHeaderSize);
    if (taken >= compressed_size_) return {};
    return Error("damaged PPMd data (the stream ends after " + std::to_string(taken) +
                 " of the entry's " + std::to_string(compressed_size_) + " bytes)");
  }

  // The error of a failed libarchive call: ours when reading the input failed, "compressed
  // data ends early" when libarchive ran past the end of the data, else its own words.
  Error failure() {
    if (input_error_) return *input_error_;
    if (input_ended_) return Error("compressed data ends early");
    const char* text = api_.error_string(archive_.get());
    std::string what = text != nullptr ? text : "unknown error";
    while (!what.empty() && what.back() == '\n') what.pop_back();
    return Error("damaged PPMd data (" + what + ")");
  }

  const Archive& api_;
  EntryInput& input_;
  uint64_t compressed_size_;
  std::vector<uint8_t> header_;
  bool header_given_ = false;
  size_t skip_ = kPpmdHeaderSize;
  bool input_ended_ = false;        // the whole input has been handed to libarchive
  std::span<const uint8_t> block_;  // decoded by libarchive, not yet read
  bool entry_ended_ = false;
  std::optional<Error> input_error_;
  std::unique_ptr<archive, ArchiveDeleter> archive_;
};

}  // namespace

const RuntimeLibrary& archive_library() {
  static const RuntimeLibrary library{"libarchive",
                                      {"libarchive.so.13"},
                                      "extracting a PPMd entry",
                                      "give --input the SQL file, extracted by another tool"};
  return library;
}

Result<std::unique_ptr<EntryDecoder>> open_ppmd_decoder(const EntryInfo& info,
                                                        std::span<const uint8_t> head,
                                                        EntryInput& input) {
  if (head.size() < kPpmdHeaderSize) return Error("compressed data ends early");
  const unsigned parameters = head[0] | unsigned{head[1]} << 8;
  const unsigned order = (parameters & 0xF) + 1;
  const uint64_t memory = uint64_t{((parameters >> 4) & 0xFF) + 1} << 20;
  const unsigned restore = parameters >> 12;
  if (memory > kMaxDecoderMemory) return Error(over_memory_bound("PPMd model memory", memory));
  if (order < 2) return Error("damaged PPMd data (model order 1, below the least of 2)");
  if (restore > 2) {
    return Error("damaged PPMd data (unknown model restore method " + std::to_string(restore) +
                 ")");
  }
  const auto api = load_archive();
  if (!api) return api.error();
  auto decoder =
      std::make_unique<PpmdDecoder>(*api.value(), info, head.first(kPpmdHeaderSize), input);
  if (Status s = decoder->open(); !s) return std::move(s).error();
  return std::unique_ptr<EntryDecoder>(std::move(decoder));
}

}  // namespace korvane
