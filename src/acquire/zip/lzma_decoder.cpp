#include "acquire/zip/lzma_decoder.h"

#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

namespace korvane {

namespace {

// General-purpose bit 1 of an LZMA entry: the stream ends with an end marker.
constexpr uint16_t kZipFlagLzmaEndMarker = 0x0002;
constexpr size_t kLzmaHeaderSize = 9;
constexpr size_t kLzmaPropertiesSize = 5;

uint32_t get_le32(std::span<const uint8_t> p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

std::string liblzma_error(lzma_ret r) {
  switch (r) {
    case LZMA_DATA_ERROR:
      return "data is corrupt";
    case LZMA_FORMAT_ERROR:
      return "file format not recognized";
    case LZMA_OPTIONS_ERROR:
      return "invalid or unsupported options";
    default:
      return "liblzma error " + std::to_string(static_cast<int>(r));
  }
}

// The loop around lzma_code shared by both methods. `method` names the data in messages
// ("LZMA", "XZ").
class LiblzmaDecoder final : public BufferedDecoder {
 public:
  LiblzmaDecoder(EntryInput& input, const char* method, size_t skip)
      : BufferedDecoder(input), method_(method), skip_(skip) {}
  ~LiblzmaDecoder() override { lzma_end(&stream_); }
  LiblzmaDecoder(const LiblzmaDecoder&) = delete;
  LiblzmaDecoder& operator=(const LiblzmaDecoder&) = delete;

  lzma_stream* stream() { return &stream_; }

  // Turns a failed lzma_code or initialisation into the error the user reads.
  Error error(lzma_ret r) {
    if (r == LZMA_MEMLIMIT_ERROR) {
      // liblzma stops before it allocates, and reports what it would have needed.
      return Error(over_memory_need(std::string(method_) + " data", lzma_memusage(&stream_)));
    }
    if (r == LZMA_MEM_ERROR) {
      return Error("out of memory for the " + std::string(method_) + " decoder");
    }
    return Error("damaged " + std::string(method_) + " data (" + liblzma_error(r) + ")");
  }

 protected:
  Result<InflateProgress> step(std::span<const uint8_t> in, std::span<uint8_t> out) override {
    // Bytes of the entry's own header that liblzma has already been given in another form.
    const size_t skipped = std::min(skip_, in.size());
    skip_ -= skipped;
    in = in.subspan(skipped);
    stream_.next_in = in.data();
    stream_.avail_in = in.size();
    stream_.next_out = out.data();
    stream_.avail_out = out.size();
    const lzma_ret r = lzma_code(&stream_, LZMA_RUN);
    // LZMA_BUF_ERROR: no progress twice in a row, which the caller tells apart itself.
    if (r != LZMA_OK && r != LZMA_STREAM_END && r != LZMA_BUF_ERROR) return error(r);
    return InflateProgress{skipped + in.size() - stream_.avail_in, out.size() - stream_.avail_out,
                           r == LZMA_STREAM_END};
  }

 private:
  const char* method_;
  size_t skip_;
  lzma_stream stream_ = LZMA_STREAM_INIT;
};

// What the first block header of an .xz stream in `head` asks for, if `head` holds it whole and
// it decodes: the dictionary of its LZMA2 filter (0 without one) and the memory of its filters.
struct XzBlockNeeds {
  uint64_t dictionary = 0;
  uint64_t memory = 0;
};

std::optional<XzBlockNeeds> first_block_needs(std::span<const uint8_t> head) {
  lzma_stream_flags flags;
  if (head.size() <= LZMA_STREAM_HEADER_SIZE ||
      lzma_stream_header_decode(&flags, head.data()) != LZMA_OK) {
    return std::nullopt;
  }
  const auto block_header = head.subspan(LZMA_STREAM_HEADER_SIZE);
  // A zero byte here starts the index: the stream has no block.
  if (block_header[0] == 0) return std::nullopt;
  lzma_filter filters[LZMA_FILTERS_MAX + 1];
  lzma_block block{};
  block.version = 1;
  block.check = flags.check;
  block.filters = filters;
  block.header_size = lzma_block_header_size_decode(block_header[0]);
  if (block_header.size() < block.header_size ||
      lzma_block_header_decode(&block, nullptr, block_header.data()) != LZMA_OK) {
    return std::nullopt;
  }
  XzBlockNeeds needs;
  needs.memory = lzma_raw_decoder_memusage(filters);  // UINT64_MAX: filters liblzma lacks
  for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i) {
    if (filters[i].id == LZMA_FILTER_LZMA2) {
      needs.dictionary = static_cast<const lzma_options_lzma*>(filters[i].options)->dict_size;
    }
    std::free(filters[i].options);  // allocated by liblzma with malloc
  }
  if (needs.memory == UINT64_MAX) return std::nullopt;
  return needs;
}

}  // namespace

Result<std::unique_ptr<EntryDecoder>> open_lzma_decoder(const EntryInfo& info,
                                                        std::span<const uint8_t> head,
                                                        EntryInput& input) {
  if (head.size() < kLzmaHeaderSize) return Error("compressed data ends early");
  const size_t properties_size = head[2] | size_t{head[3]} << 8;
  if (properties_size != kLzmaPropertiesSize) {
    return Error("damaged LZMA data (properties of " + std::to_string(properties_size) +
                 " bytes, not 5)");
  }
  const auto properties = head.subspan(4, kLzmaPropertiesSize);
  const uint32_t dictionary = get_le32(properties.subspan(1));
  if (dictionary > kMaxDecoderMemory) {
    return Error(over_memory_bound("LZMA dictionary", dictionary));
  }

  // liblzma's .lzma decoder is the one that takes a memory limit: it is handed the header of
  // that format, made from the entry's properties and its size, and then the raw stream. It
  // holds the header to the limit as soon as it has read it, here, before it allocates.
  uint8_t alone_header[13];
  std::copy(properties.begin(), properties.end(), alone_header);
  const uint64_t size =
      (info.flags & kZipFlagLzmaEndMarker) != 0 ? UINT64_MAX : info.uncompressed_size;
  for (int i = 0; i < 8; ++i) alone_header[5 + i] = static_cast<uint8_t>(size >> (8 * i));

  auto decoder = std::make_unique<LiblzmaDecoder>(input, "LZMA", kLzmaHeaderSize);
  lzma_stream* stream = decoder->stream();
  if (lzma_ret r = lzma_alone_decoder(stream, kMaxDecoderMemory); r != LZMA_OK) {
    return decoder->error(r);
  }
  // The header yields no output; the room for one byte only lets the call proceed.
  uint8_t none;
  stream->next_in = alone_header;
  stream->avail_in = sizeof alone_header;
  stream->next_out = &none;
  stream->avail_out = 1;
  const lzma_ret r = lzma_code(stream, LZMA_RUN);
  // All that the made-up header can be refused for is the lc/lp/pb byte.
  if (r == LZMA_FORMAT_ERROR || r == LZMA_OPTIONS_ERROR) {
    return Error("damaged LZMA data (invalid lc/lp/pb properties)");
  }
  if (r != LZMA_OK) return decoder->error(r);
  if (stream->avail_in != 0 || stream->avail_out != 1) {
    return Error("damaged LZMA data (the properties were not taken)");
  }
  return std::unique_ptr<EntryDecoder>(std::move(decoder));
}

Result<std::unique_ptr<EntryDecoder>> open_xz_decoder(const EntryInfo& info,
                                                      std::span<const uint8_t> head,
                                                      EntryInput& input) {
  (void)info;
  if (auto needs = first_block_needs(head)) {
    if (needs->dictionary > kMaxDecoderMemory) {
      return Error(over_memory_bound("XZ dictionary", needs->dictionary));
    }
    if (needs->memory > kMaxDecoderMemory) {
      return Error(over_memory_need("XZ data", needs->memory));
    }
  }
  auto decoder = std::make_unique<LiblzmaDecoder>(input, "XZ", 0);
  // One stream, as the ZIP format has it: no LZMA_CONCATENATED, which would read on past the
  // stream's end and need to be told where the input ends.
  if (lzma_ret r = lzma_stream_decoder(decoder->stream(), kMaxDecoderMemory, 0); r != LZMA_OK) {
    return decoder->error(r);
  }
  return std::unique_ptr<EntryDecoder>(std::move(decoder));
}

}  // namespace korvane
