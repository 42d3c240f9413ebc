#include "acquire/zip/zip_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "acquire/zip/inflater.h"
#include "acquire/zip/isal_deflate.h"
#include "acquire/zip/zip_directory.h"
#include "support/console.h"
#include "support/file.h"
#include "support/path.h"
#include "support/utf8.h"

namespace korvane {

namespace {

constexpr size_t kReadBlock = size_t{1} << 16;
// Buffers of the raw road: compressed bytes read from the archive, decompressed bytes
// handed on to the output. Their size bounds the memory used, whatever the entry's size.
constexpr size_t kRawInputBlock = size_t{1} << 17;
constexpr size_t kRawOutputBlock = size_t{1} << 18;

constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kMethodDeflate64 = 9;

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

Error archive_error(archive* a) {
  const char* text = archive_error_string(a);
  return Error(text != nullptr ? text : "unknown ZIP reader error");
}

// Entry names must come out as UTF-8: libarchive converts them through the thread's
// character set, so switch it to UTF-8 while the archive is read.
class Utf8Locale {
 public:
  Utf8Locale() : locale_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {
    if (locale_ != nullptr) previous_ = uselocale(locale_);
  }
  ~Utf8Locale() {
    if (locale_ == nullptr) return;
    uselocale(previous_);
    freelocale(locale_);
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  locale_t locale_;
  locale_t previous_ = nullptr;
};

enum class Reader { kCentralDirectory, kLocalHeaders };

Result<ArchivePtr> open_archive(int fd, Reader reader) {
  ArchivePtr a(archive_read_new());
  if (!a) return Error("cannot create the ZIP reader");
  // The central-directory reader takes the entries in the archive's own order and handles
  // ZIP64 and entries written with data descriptors.
  if (reader == Reader::kCentralDirectory) {
    archive_read_support_format_zip_seekable(a.get());
  } else {
    archive_read_support_format_zip_streamable(a.get());
  }
  // Names without the UTF-8 flag are code page 437, as the ZIP format says.
  archive_read_set_format_option(a.get(), "zip", "hdrcharset", "CP437");
  if (archive_read_open_fd(a.get(), fd, kReadBlock) != ARCHIVE_OK) return archive_error(a.get());
  return a;
}

bool qualifies(std::string_view name) {
  return name.size() >= 4 && name.substr(name.size() - 4) == ".sql" && is_plain_relative_path(name);
}

// Whether `path` names the same file as the open descriptor (a link to it included).
bool is_same_file(const std::string& path, int fd) {
  struct stat path_stat {};
  struct stat fd_stat {};
  return ::stat(path.c_str(), &path_stat) == 0 && ::fstat(fd, &fd_stat) == 0 &&
         path_stat.st_dev == fd_stat.st_dev && path_stat.st_ino == fd_stat.st_ino;
}

std::string entry_name(archive_entry* entry) {
  const char* name = archive_entry_pathname_utf8(entry);
  if (name == nullptr) name = archive_entry_pathname(entry);
  return name != nullptr ? name : "";
}

struct OutputFile {
  std::string path;
  UniqueFd fd;
};

// Creates the output file of the entry `name`: the current directory joined with it.
Result<OutputFile> open_output(const std::string& name, int archive_fd) {
  auto cwd = current_directory();
  if (!cwd) return std::move(cwd).error();
  std::string out_path = join_path(*cwd, name);
  // Truncating the output would destroy the archive while it is being read.
  if (is_same_file(out_path, archive_fd)) {
    return Error("cannot extract " + display_form(name) +
                 ": the output file is the archive being read");
  }
  auto fd = create_file(out_path);
  if (!fd) return std::move(fd).error();
  return OutputFile{std::move(out_path), std::move(*fd)};
}

// The extracted file, and who else sees its bytes.
struct Output {
  int fd;
  ByteSink* copy_to;
};

// Every decompressed byte of the extracted entry passes through here on its way to the
// output file, whichever road and method produced it; a copy goes on to `copy_to` once it
// is written.
Status deliver(const Output& out, std::span<const uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (Status s = write_all(out.fd, text); !s) return s;
  if (out.copy_to != nullptr) out.copy_to->write(text);
  return {};
}

Status deliver(const Output& out, const void* block, size_t size) {
  return deliver(out, std::span<const uint8_t>(static_cast<const uint8_t*>(block), size));
}

// An entry that takes the raw road: its central-directory record and where its data starts.
struct RawEntry {
  const ZipRecord* record = nullptr;
  uint64_t data_offset = 0;
};

bool takes_raw_road(const ZipRecord& r) {
  return (r.method == kMethodDeflate || r.method == kMethodDeflate64) &&
         (r.flags & (kZipFlagEncrypted | kZipFlagStrongEncryption)) == 0;
}

// Pairs the entry that libarchive has just opened with its central-directory record. The
// seekable reader has read the entry's local header and stands where its data starts, so
// the record whose local header leads to that very offset is the entry's own, whatever
// order the reader walks the entries in. Anything that does not pair up exactly stays with
// libarchive.
std::optional<RawEntry> find_raw_entry(archive* a, const ZipDirectory& directory, int fd) {
  const la_int64_t position = archive_filter_bytes(a, 0);
  if (position < 0) return std::nullopt;
  const ZipRecord* record = directory.record_before(static_cast<uint64_t>(position));
  if (record == nullptr || !takes_raw_road(*record)) return std::nullopt;
  auto data_offset = read_data_offset(fd, *record);
  if (!data_offset || *data_offset != static_cast<uint64_t>(position)) return std::nullopt;
  return RawEntry{record, *data_offset};
}

// Reads up to `size` bytes at `offset`; fewer only at the end of the file.
Result<size_t> read_some(int fd, uint64_t offset, uint8_t* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// Streams the compressed data of `entry` through `decoder` into `out`, then checks the
// size and the CRC-32 that the central directory gives.
template <typename Decoder>
Status copy_raw_entry(int archive_fd, const RawEntry& entry, Decoder& decoder,
                      std::string_view method, const std::string& name, const Output& out) {
  const ZipRecord& r = *entry.record;
  auto fail = [&](const std::string& what) {
    return Error("cannot extract " + display_form(name) + ": " + what);
  };
  auto damaged = [&](const std::string& why) {
    return "damaged " + std::string(method) + " data (" + why + ")";
  };
  auto size_mismatch = [&](const std::string& decoded) {
    return "uncompressed size mismatch (" + std::to_string(r.uncompressed_size) +
           " bytes recorded, " + decoded + " decoded)";
  };
  std::vector<uint8_t> in(kRawInputBlock);
  std::vector<uint8_t> decoded(kRawOutputBlock);
  uint64_t next_offset = entry.data_offset;
  uint64_t compressed_left = r.compressed_size;
  size_t in_begin = 0;
  size_t in_end = 0;
  uint64_t produced = 0;
  uint32_t crc = 0;
  bool stalled = false;

  for (;;) {
    if ((in_begin == in_end || stalled) && compressed_left > 0) {
      // Keep what the decoder has not taken yet and top the buffer up behind it.
      std::copy(in.begin() + in_begin, in.begin() + in_end, in.begin());
      in_end -= in_begin;
      in_begin = 0;
      const size_t want =
          static_cast<size_t>(std::min<uint64_t>(compressed_left, in.size() - in_end));
      auto got = read_some(archive_fd, next_offset, in.data() + in_end, want);
      if (!got) return std::move(got).error();
      if (*got == 0 && want > 0) return fail("compressed data ends early");
      in_end += *got;
      next_offset += *got;
      compressed_left -= *got;
      stalled = false;
    }

    auto step =
        decoder.inflate(std::span<const uint8_t>(in).subspan(in_begin, in_end - in_begin), decoded);
    if (!step) return fail(damaged(step.error().message()));
    in_begin += step->consumed;
    if (step->produced > 0) {
      if (step->produced > r.uncompressed_size - produced) return fail(size_mismatch("more"));
      const auto bytes = std::span<const uint8_t>(decoded).first(step->produced);
      produced += step->produced;
      crc = crc32_update(crc, bytes);
      if (Status s = deliver(out, bytes); !s) return s;
    }
    if (step->finished) break;
    if (step->consumed == 0 && step->produced == 0) {
      // The decoder needs more input than the buffer holds.
      if (compressed_left == 0 && in_begin == in_end) return fail("compressed data ends early");
      if (compressed_left == 0 || in_end - in_begin == in.size()) {
        return fail(damaged("the decoder makes no progress"));
      }
      stalled = true;
    }
  }
  if (produced != r.uncompressed_size) return fail(size_mismatch(std::to_string(produced)));
  if (crc != r.crc32) return fail("CRC-32 mismatch");
  return {};
}

Status copy_raw(int archive_fd, const RawEntry& entry, const std::string& name, const Output& out) {
  if (entry.record->method == kMethodDeflate64) {
    Inflater inflater(DeflateVariant::kDeflate64);
    return copy_raw_entry(archive_fd, entry, inflater, "Deflate64", name, out);
  }
  IsalInflater inflater;
  return copy_raw_entry(archive_fd, entry, inflater, "Deflate", name, out);
}

// Copies the rest of the current entry to `out`, starting with the block already read.
Status copy_entry(archive* a, const Output& out, const void* block, size_t size) {
  for (;;) {
    if (Status s = deliver(out, block, size); !s) return s;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK) return archive_error(a);  // damaged data or a bad CRC-32
  }
}

}  // namespace

Result<std::string> extract_zip(const std::string& archive_path, ByteSink* copy_to) {
  eprint("Extracting " + display_form(archive_path) + "...\n");
  auto file = open_for_reading(archive_path);
  if (!file) return std::move(file).error();

  Utf8Locale utf8_names;
  auto opened = open_archive(file->get(), Reader::kCentralDirectory);
  if (!opened) {
    // The central-directory reader does not take an archive without entries; the
    // local-header reader does, and that is the only archive it is asked about.
    if (::lseek(file->get(), 0, SEEK_SET) == 0) {
      auto plain = open_archive(file->get(), Reader::kLocalHeaders);
      archive_entry* entry = nullptr;
      if (plain && archive_read_next_header(plain->get(), &entry) == ARCHIVE_EOF) {
        return Error("No SQL file found in zip");
      }
    }
    return std::move(opened).error();
  }
  ArchivePtr a = std::move(*opened);
  // Deflate and Deflate64 entries bypass libarchive's decoders: ISA-L decodes Deflate, our
  // own inflater Deflate64. Should our directory reader fail on an archive that libarchive
  // opened, every entry stays with libarchive.
  auto directory = read_zip_directory(file->get());

  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return Error("No SQL file found in zip");
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return archive_error(a.get());

    if (directory) {
      if (auto raw = find_raw_entry(a.get(), *directory, file->get())) {
        // The method is one we decode and the entry is not encrypted: it opens. Its data is
        // read only if it is the one extracted.
        const std::string name = entry_name(entry);
        if (!qualifies(name)) continue;
        auto out = open_output(name, file->get());
        if (!out) return std::move(out).error();
        if (Status s = copy_raw(file->get(), *raw, name, Output{out->fd.get(), copy_to}); !s) {
          return std::move(s).error();
        }
        return std::move(out->path);
      }
    }

    // Opening an entry means its data can be decoded: read its first block now, before any
    // output exists, so that an encrypted or undecodable entry fails here.
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    // A short entry can be read to its end, CRC-32 check included, by this first read: a
    // mismatch (ARCHIVE_WARN, with the data) is a copy failure, reported after the output.
    const int first = archive_read_data_block(a.get(), &block, &size, &offset);
    if (first != ARCHIVE_OK && first != ARCHIVE_EOF && first != ARCHIVE_WARN) {
      return archive_error(a.get());
    }

    const std::string name = entry_name(entry);
    if (!qualifies(name)) continue;

    auto out = open_output(name, file->get());
    if (!out) return std::move(out).error();
    if (first == ARCHIVE_EOF) return std::move(out->path);
    if (first == ARCHIVE_WARN) {
      (void)deliver(Output{out->fd.get(), copy_to}, block, size);
      return archive_error(a.get());
    }
    if (Status s = copy_entry(a.get(), Output{out->fd.get(), copy_to}, block, size); !s) {
      return std::move(s).error();
    }
    return std::move(out->path);
  }
}

}  // namespace korvane
