#include "acquire/zip_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string_view>

#include "support/console.h"
#include "support/file.h"
#include "support/path.h"
#include "support/utf8.h"

namespace korvane {

namespace {

constexpr size_t kReadBlock = size_t{1} << 16;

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

// The extracted file, and where a copy of its bytes goes.
struct Output {
  int fd;
  ByteSink* copy_to;
};

// Every byte of the extracted entry passes here on its way out.
Status deliver(const Output& out, const void* data, size_t size) {
  const std::string_view bytes(static_cast<const char*>(data), size);
  if (Status s = write_all(out.fd, bytes); !s) return s;
  if (out.copy_to != nullptr) out.copy_to->write(bytes);
  return {};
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

  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return Error("No SQL file found in zip");
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return archive_error(a.get());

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

    const char* raw_name = archive_entry_pathname_utf8(entry);
    if (raw_name == nullptr) raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    if (!qualifies(name)) continue;

    auto cwd = current_directory();
    if (!cwd) return std::move(cwd).error();
    std::string out_path = join_path(*cwd, name);
    // Truncating the output would destroy the archive while it is being read.
    if (is_same_file(out_path, file->get())) {
      return Error("cannot extract " + display_form(name) +
                   ": the output file is the archive being read");
    }
    auto file_out = create_file(out_path);
    if (!file_out) return std::move(file_out).error();
    const Output out{file_out->get(), copy_to};
    if (first == ARCHIVE_EOF) return out_path;
    if (first == ARCHIVE_WARN) {
      (void)deliver(out, block, size);
      return archive_error(a.get());
    }
    if (Status s = copy_entry(a.get(), out, block, size); !s) return std::move(s).error();
    return out_path;
  }
}

}  // namespace korvane
