#include "acquire/zip/inflater.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace korvane {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string to_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A deterministic text shaped like the dump: INSERT lines over a few tables with numbers and
// quoted names, so that the compressors find matches at every distance.
std::string sql_text(size_t size, uint32_t seed) {
  static const char* const kNames[] = {"Drudge Skulker",   "Olthoi Soldier", "Mosswart",
                                       "Banderling Guard", "Tusker",         "Shadow Lugian"};
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < size) {
    uint32_t id = rng() % 90000 + 1000;
    switch (rng() % 3) {
      case 0:
        out += "INSERT INTO `weenie` (`class_Id`, `class_Name`, `type`) VALUES (" +
               std::to_string(id) + ", '" + kNames[rng() % 6] + " " + std::to_string(rng() % 50) +
               "', " + std::to_string(rng() % 40) + ");\n";
        break;
      case 1:
        out += "INSERT INTO `weenie_properties_float` (`object_Id`, `type`, `value`) VALUES (" +
               std::to_string(id) + ", " + std::to_string(rng() % 30) + ", 0." +
               std::to_string(rng() % 1000) + ");\n";
        break;
      default:
        out += "INSERT INTO `weenie_properties_int` (`object_Id`, `type`, `value`) VALUES (" +
               std::to_string(id) + ", " + std::to_string(rng() % 400) + ", " +
               std::to_string(rng() % 100000) + ");\n";
        break;
    }
  }
  out.resize(size);
  return out;
}

Bytes zlib_deflate(const Bytes& data, int level, int strategy = Z_DEFAULT_STRATEGY) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
  Bytes out(deflateBound(&z, data.size()) + 16);
  z.next_in = const_cast<Bytes::value_type*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The outcome of feeding a whole stream to an inflater.
struct Outcome {
  std::string error;  // empty unless a call failed
  bool finished = false;
  size_t consumed = 0;
  Bytes output;
};

// Feeds `stream` in pieces of in_size() bytes with out_size() bytes of room per call, as a
// careful caller does, and checks the call contract on the way. Each call gets buffers of
// exactly the offered sizes, so that the sanitizers see any access outside them.
Outcome inflate_in_pieces(DeflateVariant variant, const Bytes& stream,
                          const std::function<size_t()>& in_size,
                          const std::function<size_t()>& out_size) {
  constexpr size_t kOutputCap = size_t{64} << 20;
  Inflater inflater(variant);
  Outcome o;
  size_t in_piece = 0;  // bytes of the current input piece not yet consumed
  while (o.output.size() < kOutputCap) {
    if (in_piece == 0) in_piece = std::min(in_size(), stream.size() - o.consumed);
    const Bytes in(stream.begin() + o.consumed, stream.begin() + o.consumed + in_piece);
    Bytes out(out_size());
    auto r = inflater.inflate(in, out);
    if (!r.ok()) {
      o.error = r.error().message();
      return o;
    }
    EXPECT_LE(r->consumed, in.size());
    EXPECT_LE(r->produced, out.size());
    o.consumed += r->consumed;
    in_piece -= r->consumed;
    o.output.insert(o.output.end(), out.begin(), out.begin() + r->produced);
    if (r->finished) {
      o.finished = true;
      return o;
    }
    if (r->produced < out.size()) {
      // With room left, a call stops only for want of input.
      if (in_piece != 0) {
        ADD_FAILURE() << "stopped with room and input left";
        return o;
      }
      if (o.consumed == stream.size()) return o;  // cut short
    }
  }
  ADD_FAILURE() << "output without end";
  return o;
}

Outcome inflate_whole(DeflateVariant variant, const Bytes& stream, size_t out_chunk = 1 << 16) {
  return inflate_in_pieces(
      variant, stream, [&] { return stream.size(); }, [&] { return out_chunk; });
}

// The feeding patterns every round trip goes through.
struct Feeding {
  const char* name;
  std::function<size_t()> in_size;
  std::function<size_t()> out_size;
};

std::vector<Feeding> feedings(uint32_t seed) {
  auto rng = std::make_shared<std::mt19937>(seed);
  auto random_size = [rng] {
    // Mostly small pieces, sometimes large ones, to cross the fast path's thresholds.
    return (*rng)() % 4 == 0 ? size_t{1} + (*rng)() % 70000 : size_t{1} + (*rng)() % 300;
  };
  return {
      {"whole", [] { return size_t{1} << 30; }, [] { return size_t{1} << 22; }},
      {"one byte in, one byte out", [] { return size_t{1}; }, [] { return size_t{1}; }},
      {"random sizes", random_size, random_size},
      {"500 bytes in, 7 bytes out", [] { return size_t{500}; }, [] { return size_t{7}; }},
  };
}

void expect_round_trip(DeflateVariant variant, const Bytes& stream, const Bytes& original) {
  // Bytes after the stream must be left alone.
  Bytes padded = stream;
  padded.insert(padded.end(), {0xde, 0xad, 0xbe, 0xef});
  for (const auto& f : feedings(static_cast<uint32_t>(stream.size()))) {
    SCOPED_TRACE(f.name);
    Outcome o = inflate_in_pieces(variant, padded, f.in_size, f.out_size);
    EXPECT_EQ(o.error, "");
    EXPECT_TRUE(o.finished);
    EXPECT_EQ(o.consumed, stream.size());
    EXPECT_TRUE(o.output == original) << "output of " << o.output.size() << " bytes differs";
  }
}

TEST(Inflater, DecodesZlibStreamsAtEveryLevelFedInPieces) {
  const Bytes text = to_bytes(sql_text(150000, 7));
  struct Case {
    const char* name;
    int level;
    int strategy;
  };
  const Case cases[] = {
      {"level 0 (stored blocks)", 0, Z_DEFAULT_STRATEGY},
      {"level 1", 1, Z_DEFAULT_STRATEGY},
      {"level 6", 6, Z_DEFAULT_STRATEGY},
      {"level 9", 9, Z_DEFAULT_STRATEGY},
      {"fixed codes", 6, Z_FIXED},
      {"runs only", 6, Z_RLE},
      {"literals only", 6, Z_HUFFMAN_ONLY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_round_trip(DeflateVariant::kDeflate, zlib_deflate(text, c.level, c.strategy), text);
  }
}

TEST(Inflater, DecodesSmallAndRepetitiveInputs) {
  struct Case {
    const char* name;
    std::string data;
  };
  std::string noise(100000, '\0');
  std::mt19937 rng(3);
  for (char& c : noise) c = static_cast<char>(rng());
  const Case cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"a run of one byte", std::string(200000, 'a')},
      {"a short period",
       [] {
         std::string s;
         for (int i = 0; i < 40000; ++i) s += "0,1,";
         return s;
       }()},
      {"incompressible", noise},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = to_bytes(c.data);
    for (int level : {1, 9}) {
      SCOPED_TRACE(level);
      expect_round_trip(DeflateVariant::kDeflate, zlib_deflate(data, level), data);
    }
  }
}

// Writes bits least significant first, and Huffman codes most significant bit first.
class BitWriter {
 public:
  void put(uint32_t value, unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      if (count_ % 8 == 0) bytes_.push_back(0);
      bytes_.back() |= static_cast<uint8_t>(((value >> i) & 1) << (count_ % 8));
      count_++;
    }
  }
  void put_code(uint32_t code, unsigned len) {
    for (unsigned i = len; i-- > 0;) put((code >> i) & 1, 1);
  }
  void align() { count_ = (count_ + 7) / 8 * 8; }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  size_t count_ = 0;
};

// The fixed code of a literal/length symbol.
void put_fixed_litlen(BitWriter& w, unsigned sym) {
  if (sym < 144) {
    w.put_code(0x30 + sym, 8);
  } else if (sym < 256) {
    w.put_code(0x190 + sym - 144, 9);
  } else if (sym < 280) {
    w.put_code(sym - 256, 7);
  } else {
    w.put_code(0xc0 + sym - 280, 8);
  }
}

// A match or a literal (length 0).
struct Token {
  unsigned length;
  unsigned distance_or_byte;
};

// Encodes `tokens` as one final block with the fixed codes, the way each variant reads them:
// lengths past 258 (and 3 to 258 when `use_285` is set) go through Deflate64's symbol 285.
Bytes fixed_block(DeflateVariant variant, const std::vector<Token>& tokens, bool use_285 = false) {
  static const unsigned kLenBase[] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                      15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                      67, 83, 99, 115, 131, 163, 195, 227, 258};
  static const unsigned kLenExtra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  static const unsigned kDistBase[] = {1,    2,    3,    4,     5,     7,     9,     13,
                                       17,   25,   33,   49,    65,    97,    129,   193,
                                       257,  385,  513,  769,   1025,  1537,  2049,  3073,
                                       4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
  const bool is64 = variant == DeflateVariant::kDeflate64;
  BitWriter w;
  w.put(1, 1);
  w.put(1, 2);
  for (const Token& t : tokens) {
    if (t.length == 0) {
      put_fixed_litlen(w, t.distance_or_byte);
      continue;
    }
    if (is64 && (use_285 || t.length > 258)) {
      put_fixed_litlen(w, 285);
      w.put(t.length - 3, 16);
    } else {
      // Plain Deflate's 258 is symbol 285; otherwise the last of 257-284 whose base fits
      // (Deflate64 writes 258 as 284 with 31 in its extra bits).
      unsigned code = 28;
      if (is64 || t.length != 258) {
        code = 0;
        while (code + 1 < 28 && kLenBase[code + 1] <= t.length) code++;
      }
      put_fixed_litlen(w, 257 + code);
      w.put(t.length - kLenBase[code], kLenExtra[code]);
    }
    unsigned dcode = 0;
    while (dcode + 1 < 32 && kDistBase[dcode + 1] <= t.distance_or_byte) dcode++;
    w.put_code(dcode, 5);
    w.put(t.distance_or_byte - kDistBase[dcode], dcode < 4 ? 0 : dcode / 2 - 1);
  }
  put_fixed_litlen(w, 256);
  return w.bytes();
}

// What `tokens` stand for.
Bytes expand(const std::vector<Token>& tokens) {
  Bytes out;
  for (const Token& t : tokens) {
    if (t.length == 0) {
      out.push_back(static_cast<uint8_t>(t.distance_or_byte));
    } else {
      for (unsigned i = 0; i < t.length; ++i) out.push_back(out[out.size() - t.distance_or_byte]);
    }
  }
  return out;
}

std::vector<Token> literals(const std::string& s) {
  std::vector<Token> tokens;
  for (unsigned char c : s) tokens.push_back({0, c});
  return tokens;
}

TEST(Inflater, Deflate64LongMatchesAndFarDistances) {
  // 70000 bytes of text, then matches that reach each distance code Deflate64 adds and the
  // lengths only its symbol 285 can carry.
  std::vector<Token> tokens = literals(sql_text(70000, 11));
  const Token matches[] = {{3, 1},         {259, 2},     {65538, 1},    {1000, 32768},
                           {40000, 32769}, {300, 49152}, {3, 49153},    {65538, 65536},
                           {258, 65535},   {17, 50000},  {65537, 40000}};
  for (const Token& t : matches) tokens.push_back(t);
  const Bytes stream = fixed_block(DeflateVariant::kDeflate64, tokens);
  expect_round_trip(DeflateVariant::kDeflate64, stream, expand(tokens));
}

TEST(Inflater, Symbol285MeansLength258OnlyInPlainDeflate) {
  // "abc" then symbol 285 with distance 3. Deflate64 reads 16 extra bits after 285; plain
  // Deflate reads none, so its bits are encoded without them.
  std::vector<Token> tokens = literals("abc");
  tokens.push_back({258, 3});
  const Bytes plain = fixed_block(DeflateVariant::kDeflate, tokens);
  Outcome o = inflate_whole(DeflateVariant::kDeflate, plain);
  EXPECT_EQ(o.error, "");
  EXPECT_TRUE(o.output == expand(tokens));

  // The same length through symbol 285 in Deflate64: base 3 plus 255 in the 16 extra bits.
  const Bytes wide = fixed_block(DeflateVariant::kDeflate64, tokens, true);
  o = inflate_whole(DeflateVariant::kDeflate64, wide);
  EXPECT_EQ(o.error, "");
  EXPECT_TRUE(o.output == expand(tokens));
  EXPECT_NE(wide, plain);
}

// Extracts the raw data of the first entry of a ZIP archive from its local header.
Bytes first_entry_data(const std::string& zip) {
  auto u16 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(zip[at]) | static_cast<uint8_t>(zip[at + 1])
                                                                     << 8);
  };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  EXPECT_EQ(u32(0), 0x04034b50u);
  EXPECT_EQ(u16(8), 9u);  // Deflate64
  const size_t size = u32(18);
  const size_t start = 30 + u16(26) + u16(28);
  EXPECT_LE(start + size, zip.size());
  return Bytes(zip.begin() + start, zip.begin() + start + size);
}

Bytes seven_zip_deflate64(const std::string& content) {
  testing::TempDir dir;
  testing::write_file(dir.file("dump.sql"), content);
  auto r = testing::run_process(
      {"/usr/bin/env", "7z", "a", "-tzip", "-mm=Deflate64", "-mx=9", "dump.zip", "dump.sql"},
      testing::in_dir(dir.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  return first_entry_data(testing::read_file(dir.file("dump.zip")));
}

// A dump whose repeats lie past 32 KiB, and long runs of repeated 100 KB blocks.
std::string far_repeats_text() {
  const std::string block = sql_text(100000, 21);
  std::string text = sql_text(40000, 22);
  for (int i = 0; i < 3; ++i) text += block;
  text += sql_text(20000, 23) + block;
  text += std::string(100000, ' ');
  return text;
}

TEST(Inflater, DecodesSevenZipDeflate64FedInPieces) {
  const std::string text = far_repeats_text();
  const Bytes stream = seven_zip_deflate64(text);
  ASSERT_LT(stream.size(), text.size() / 4);
  expect_round_trip(DeflateVariant::kDeflate64, stream, to_bytes(text));
  // The stream reaches past 32 KiB: its blocks declare distance codes plain Deflate lacks.
  EXPECT_EQ(inflate_whole(DeflateVariant::kDeflate, stream).error,
            "too many length or distance symbols");
}

TEST(Inflater, NothingMoreAfterTheEndOrAfterAnError) {
  Inflater inflater(DeflateVariant::kDeflate);
  const Bytes stream = zlib_deflate(to_bytes("hello"), 6);
  Bytes out(16);
  auto r = inflater.inflate(stream, out);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->finished);
  EXPECT_EQ(r->produced, 5u);
  r = inflater.inflate(stream, out);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->finished);
  EXPECT_EQ(r->consumed, 0u);
  EXPECT_EQ(r->produced, 0u);

  Inflater broken(DeflateVariant::kDeflate);
  const Bytes bad = {0x07};
  for (int i = 0; i < 2; ++i) {
    auto e = broken.inflate(bad, out);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message(), "invalid block type");
  }
}

TEST(Inflater, StopsWhenTheOutputIsFullAndResumes) {
  // The whole stream goes in at once; the end-of-block code arrives with the last byte, but
  // the output fills up first: the call must not be mistaken for one that needs input.
  const Bytes data = to_bytes(sql_text(5000, 5));
  const Bytes stream = zlib_deflate(data, 9);
  Inflater inflater(DeflateVariant::kDeflate);
  Bytes out(data.size());
  auto r = inflater.inflate(stream, std::span(out).first(data.size() - 1));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->finished);
  EXPECT_EQ(r->produced, data.size() - 1);
  const size_t consumed = r->consumed;
  r = inflater.inflate(std::span(stream).subspan(consumed),
                       std::span(out).subspan(data.size() - 1));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->finished);
  EXPECT_EQ(r->produced, 1u);
  EXPECT_EQ(consumed + r->consumed, stream.size());
  EXPECT_TRUE(out == data);
}

// A dynamic block header with the code-length code 0-15 -> 4 bits each (no repeats), so that
// any literal/length and distance lengths can be written.
BitWriter dynamic_header(const std::vector<uint8_t>& litlen, const std::vector<uint8_t>& dist) {
  BitWriter w;
  w.put(1, 1);
  w.put(2, 2);
  w.put(static_cast<uint32_t>(litlen.size() - 257), 5);
  w.put(static_cast<uint32_t>(dist.size() - 1), 5);
  w.put(15, 4);  // all 19 code-length lengths
  static const unsigned kOrder[] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                    11, 4,  12, 3, 13, 2, 14, 1, 15};
  for (unsigned sym : kOrder) w.put(sym < 16 ? 4 : 0, 3);
  for (uint8_t len : litlen) w.put_code(len, 4);
  for (uint8_t len : dist) w.put_code(len, 4);
  return w;
}

std::vector<uint8_t> lengths(size_t n, uint8_t len) { return std::vector<uint8_t>(n, len); }

Bytes with_bits(std::initializer_list<std::pair<uint32_t, unsigned>> fields) {
  BitWriter w;
  for (auto [value, n] : fields) w.put(value, n);
  return w.bytes();
}

TEST(Inflater, ReportsEachKindOfDamage) {
  // Fixed-code streams: literal 'a', then a length 3 at distance 2 (one byte too far back).
  std::vector<Token> too_far = literals("a");
  too_far.push_back({3, 2});
  BitWriter bad_dist_code;  // length 3, then distance code 30
  bad_dist_code.put(1, 1);
  bad_dist_code.put(1, 2);
  put_fixed_litlen(bad_dist_code, 'a');
  put_fixed_litlen(bad_dist_code, 257);
  bad_dist_code.put_code(30, 5);
  bad_dist_code.put(0, 14);
  BitWriter bad_litlen_code;
  bad_litlen_code.put(1, 1);
  bad_litlen_code.put(1, 2);
  put_fixed_litlen(bad_litlen_code, 286);

  // Literal/length codes.
  const std::vector<uint8_t> full = lengths(258, 8);  // 258 codes of 8 bits: over-subscribed
  std::vector<uint8_t> no_eob = lengths(257, 0);
  no_eob[0] = no_eob[1] = 1;
  std::vector<uint8_t> incomplete = lengths(257, 0);
  incomplete[0] = incomplete[256] = 2;
  std::vector<uint8_t> simple = lengths(257, 0);
  simple['a'] = simple[256] = 1;
  // A single one-bit end-of-block code: the other bit value is no code at all.
  std::vector<uint8_t> only_eob = lengths(257, 0);
  only_eob[256] = 1;
  BitWriter unused_code = dynamic_header(only_eob, {1});
  unused_code.put(1, 1);
  BitWriter no_distances = dynamic_header(
      [] {
        std::vector<uint8_t> l = lengths(258, 0);
        l['a'] = 1;
        l[256] = 2;
        l[257] = 2;
        return l;
      }(),
      {0});
  no_distances.put_code(0, 1);  // 'a'
  no_distances.put_code(3, 2);  // length 3
  no_distances.put(0, 1);

  struct Case {
    const char* name;
    DeflateVariant variant;
    Bytes stream;
    std::string error;
  };
  const auto plain = DeflateVariant::kDeflate;
  const auto wide = DeflateVariant::kDeflate64;
  const Case cases[] = {
      {"block type 3", plain, with_bits({{1, 1}, {3, 2}}), "invalid block type"},
      {"block type 3, Deflate64", wide, with_bits({{0, 1}, {3, 2}}), "invalid block type"},
      {"stored LEN/NLEN mismatch",
       plain,
       {0x01, 0x05, 0x00, 0xfa, 0xfe},
       "invalid stored block lengths"},
      {"287 literal/length codes", plain, with_bits({{1, 1}, {2, 2}, {30, 5}, {0, 5}, {0, 4}}),
       "too many length or distance symbols"},
      {"31 distance codes", plain, with_bits({{1, 1}, {2, 2}, {0, 5}, {30, 5}, {0, 4}}),
       "too many length or distance symbols"},
      {"code-length code over-subscribed", plain,
       with_bits({{1, 1}, {2, 2}, {0, 5}, {0, 5}, {0, 4}, {1, 3}, {1, 3}, {1, 3}, {1, 3}}),
       "invalid code lengths set"},
      {"code-length code incomplete", plain,
       with_bits({{1, 1}, {2, 2}, {0, 5}, {0, 5}, {0, 4}, {0, 3}, {0, 3}, {0, 3}, {2, 3}}),
       "invalid code lengths set"},
      // Code-length code: 16 -> "1", 0 -> "0"; the first code repeats a length not yet there.
      {"repeat at the start", plain,
       with_bits({{1, 1},
                  {2, 2},
                  {0, 5},
                  {0, 5},
                  {0, 4},
                  {1, 3},
                  {0, 3},
                  {0, 3},
                  {1, 3},
                  {1, 1},
                  {0, 2}}),
       "invalid bit length repeat"},
      // Code-length code: 18 -> "1", 0 -> "0"; 138 zeros, then 138 more overrun the 258.
      {"repeat past the end", plain,
       with_bits({{1, 1},
                  {2, 2},
                  {0, 5},
                  {0, 5},
                  {0, 4},
                  {0, 3},
                  {0, 3},
                  {1, 3},
                  {1, 3},
                  {1, 1},
                  {127, 7},
                  {1, 1},
                  {127, 7}}),
       "invalid bit length repeat"},
      {"no end-of-block code", plain, dynamic_header(no_eob, {1}).bytes(),
       "invalid code -- missing end-of-block"},
      {"literal/length code over-subscribed", plain, dynamic_header(full, {1}).bytes(),
       "invalid literal/lengths set"},
      {"literal/length code incomplete", plain, dynamic_header(incomplete, {1}).bytes(),
       "invalid literal/lengths set"},
      {"distance code over-subscribed", plain, dynamic_header(simple, {1, 1, 1}).bytes(),
       "invalid distances set"},
      {"distance code incomplete", plain, dynamic_header(simple, {2, 2, 2}).bytes(),
       "invalid distances set"},
      {"unused literal/length code", plain, unused_code.bytes(), "invalid literal/length code"},
      {"symbol 286", plain, bad_litlen_code.bytes(), "invalid literal/length code"},
      {"symbol 286, Deflate64", wide, bad_litlen_code.bytes(), "invalid literal/length code"},
      {"distance code 30", plain, bad_dist_code.bytes(), "invalid distance code"},
      {"a match without distance codes", plain, no_distances.bytes(), "invalid distance code"},
      {"distance past the start", plain, fixed_block(plain, too_far),
       "invalid distance too far back"},
      {"distance 32769 this early, Deflate64", wide, bad_dist_code.bytes(),
       "invalid distance too far back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, and one byte at a time: the careful path must find the same fault.
    EXPECT_EQ(inflate_whole(c.variant, c.stream).error, c.error);
    EXPECT_EQ(inflate_in_pieces(
                  c.variant, c.stream, [] { return size_t{1}; }, [] { return size_t{1}; })
                  .error,
              c.error);
  }
}

TEST(Inflater, AcceptsTheIncompleteCodesEncodersWrite) {
  // One distance code of one bit, and a block with no distance codes at all.
  std::vector<uint8_t> litlen = lengths(258, 0);
  litlen['a'] = 1;
  litlen[256] = 2;
  litlen[257] = 2;
  BitWriter one_distance = dynamic_header(litlen, {1});
  one_distance.put_code(0, 1);  // 'a'
  one_distance.put_code(3, 2);  // length 3
  one_distance.put_code(0, 1);  // distance 1
  one_distance.put_code(2, 2);  // end of block
  BitWriter no_distances = dynamic_header(litlen, {0});
  no_distances.put_code(0, 1);
  no_distances.put_code(2, 2);
  struct Case {
    const char* name;
    Bytes stream;
    std::string output;
  };
  const Case cases[] = {
      {"one distance code", one_distance.bytes(), "aaaa"},
      {"no distance codes", no_distances.bytes(), "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = inflate_whole(DeflateVariant::kDeflate, c.stream);
    EXPECT_EQ(o.error, "");
    EXPECT_TRUE(o.finished);
    EXPECT_EQ(to_string(o.output), c.output);
  }
}

// Flipped bytes and cuts: an error, an end, or a clean stop that asks for more input; never a
// crash or a hang. A cut of a valid stream is never an error and yields a prefix.
void expect_damage_handled(DeflateVariant variant, const Bytes& stream, const Bytes& original) {
  for (size_t cut = 0; cut < stream.size(); cut += 1 + cut / 16) {
    Bytes part(stream.begin(), stream.begin() + cut);
    Outcome o = inflate_whole(variant, part, 4096);
    ASSERT_EQ(o.error, "") << "cut at " << cut;
    ASSERT_FALSE(o.finished) << "cut at " << cut;
    ASSERT_EQ(o.consumed, cut);
    ASSERT_LE(o.output.size(), original.size());
    ASSERT_TRUE(std::equal(o.output.begin(), o.output.end(), original.begin())) << "cut at " << cut;
  }
  std::mt19937 rng(99);
  for (size_t at = 0; at < stream.size(); at += 1 + at / 32) {
    Bytes damaged = stream;
    damaged[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
    if (at % 3 == 0) damaged[at] = static_cast<uint8_t>(rng());
    Outcome o = inflate_in_pieces(
        variant, damaged, [&] { return size_t{1} + rng() % 5000; },
        [&] { return size_t{1} + rng() % 5000; });
    if (o.error.empty() && !o.finished) {
      EXPECT_EQ(o.consumed, damaged.size()) << "flip at " << at;
    }
  }
}

TEST(Inflater, SurvivesFlippedBytesAndCuts) {
  const Bytes text = to_bytes(sql_text(60000, 31));
  {
    SCOPED_TRACE("Deflate");
    expect_damage_handled(DeflateVariant::kDeflate, zlib_deflate(text, 9), text);
  }
  {
    SCOPED_TRACE("Deflate64");
    const std::string repeated = far_repeats_text().substr(0, 200000);
    expect_damage_handled(DeflateVariant::kDeflate64, seven_zip_deflate64(repeated),
                          to_bytes(repeated));
  }
}

}  // namespace
}  // namespace korvane
