#include "acquire/zip/zip_stream.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <vector>

#include "acquire/zip/entry_decoder.h"
#include "acquire/zip/entry_input.h"
#include "acquire/zip/entry_name.h"
#include "acquire/zip/zip_extract.h"
#include "acquire/zip/zip_format.h"
#include "support/file.h"
#include "support/path.h"

namespace korvane {

namespace {

using namespace zip_format;

// Reads exactly `size` bytes, or fails: the stream ended or broke first.
bool read_exactly(ByteSource& source, uint8_t* out, size_t size) {
  while (size > 0) {
    auto got = source.read(reinterpret_cast<char*>(out), size);
    if (!got || *got == 0) return false;
    out += *got;
    size -= *got;
  }
  return true;
}

// Reads and drops `size` bytes.
bool skip(ByteSource& source, uint64_t size) {
  std::array<uint8_t, 1 << 16> scratch;
  while (size > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, scratch.size()));
    if (!read_exactly(source, scratch.data(), n)) return false;
    size -= n;
  }
  return true;
}

// A local header whose sizes are all there, read at `offset`. Nullopt for anything else.
std::optional<ZipRecord> read_local_header(ByteSource& source, uint64_t offset,
                                           uint64_t& header_size) {
  uint8_t fixed[kLocalSize];
  if (!read_exactly(source, fixed, sizeof fixed)) return std::nullopt;
  auto header = parse_local_header(fixed);
  if (!header) return std::nullopt;
  std::vector<uint8_t> rest(header->name_length + header->extra_length);
  if (!read_exactly(source, rest.data(), rest.size()) || !complete_local_header(rest, *header)) {
    return std::nullopt;
  }
  ZipRecord& r = header->record;
  // Sizes that follow the data are not known until it has been decoded.
  if ((r.flags & kZipFlagDataDescriptor) != 0) return std::nullopt;
  r.local_header_offset = offset;
  header_size = header->size();
  return std::move(r);
}

// A new file in `directory`, under a hidden name of its own: created exclusively, with the
// permissions a file created by create_file gets.
Result<std::pair<std::string, UniqueFd>> create_temporary(const std::string& directory) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != sizeof random) return Error::from_errno(errno);
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random));
    std::string path = join_path(directory, std::string(".korvane-") + suffix + ".part");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::make_pair(std::move(path), UniqueFd(fd));
    if (errno != EEXIST) return Error::from_errno(errno);
  }
  return Error::from_errno(EEXIST);
}

// Decodes the entry of `record`, whose data comes next in `archive`.
std::optional<StreamedEntry> stream_entry(ByteSource& archive, const ZipRecord& record,
                                          std::string name, ByteSink* copy_to) {
  if (!can_open_entry(record)) return std::nullopt;
  auto cwd = current_directory();
  if (!cwd) return std::nullopt;
  StreamedEntry entry{record, std::move(name), "", join_path(*cwd, entry.name)};
  const size_t slash = entry.out_path.rfind('/');

  std::vector<uint8_t> head(
      static_cast<size_t>(std::min<uint64_t>(record.compressed_size, kEntryHeadSize)));
  if (!read_exactly(archive, head.data(), head.size())) return std::nullopt;
  EntryInput input(archive, head, record.compressed_size);
  auto decoder = open_entry_decoder(entry_info(record), head, input);
  if (!decoder) return std::nullopt;

  auto temp = create_temporary(entry.out_path.substr(0, slash));
  if (!temp) return std::nullopt;
  entry.temp_path = std::move(temp->first);
  if (!copy_entry(**decoder, record, entry.name, temp->second.get(), copy_to) ||
      ::close(temp->second.release()) != 0) {
    ::unlink(entry.temp_path.c_str());
    return std::nullopt;
  }
  return entry;
}

}  // namespace

bool is_same_entry(const ChosenEntry& chosen, const StreamedEntry& streamed) {
  const ZipRecord& a = chosen.record;
  const ZipRecord& b = streamed.record;
  return a.local_header_offset == b.local_header_offset && a.method == b.method &&
         a.flags == b.flags && a.compressed_size == b.compressed_size &&
         a.uncompressed_size == b.uncompressed_size && a.crc32 == b.crc32 &&
         chosen.name == streamed.name;
}

std::optional<StreamedEntry> stream_dump_entry(ByteSource& archive, ByteSink* copy_to) {
  uint64_t offset = 0;
  for (;;) {
    uint64_t header_size = 0;
    auto record = read_local_header(archive, offset, header_size);
    if (!record) return std::nullopt;
    std::string name = decode_entry_name(record->name, record->flags);
    if (is_dump_entry_name(name)) return stream_entry(archive, *record, std::move(name), copy_to);
    if (!skip(archive, record->compressed_size)) return std::nullopt;
    offset += header_size + record->compressed_size;
  }
}

}  // namespace korvane
