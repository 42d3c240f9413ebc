#include "support/utf8.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(Utf8, Validation) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii text that is longer than thirty-two bytes in all", true},
      {"caf\xC3\xA9", true},
      {"\xE2\x82\xAC \xF0\x9F\x92\x85 \xEF\xBF\xBF \xF4\x8F\xBF\xBF", true},
      {"\x80", false},
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"caf\xC3", false},  // truncated at the end
      {std::string(40, 'a') + "\xFF" + std::string(40, 'b'), false},
      {std::string(40, 'a') + "\xC3\xA9" + std::string(40, 'b'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

TEST(Utf8, EveryOffsetOfTheWideAsciiSkip) {
  // ASCII is skipped in blocks of several sizes: a sequence must be seen wherever it falls.
  for (size_t at = 0; at < 200; ++at) {
    SCOPED_TRACE(at);
    std::string text(200, 'a');
    text.replace(at, 1, "\xFF");
    EXPECT_FALSE(is_valid_utf8(text));
    text.replace(at, 1, "\xC3\xA9");
    EXPECT_TRUE(is_valid_utf8(text));
    text.replace(at, 2, "\xC3(");
    EXPECT_FALSE(is_valid_utf8(text));
  }
}

TEST(Utf8, DisplayFormReplacesEachMaximalInvalidSequence) {
  struct Case {
    std::string bytes;
    std::string shown;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"dump.sql", "dump.sql"},
      {"caf\xC3\xA9.sql", "caf\xC3\xA9.sql"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"a\xE2\x82"
       "b",
       "a" + r + "b"},  // truncated 3-byte sequence: one U+FFFD
      {"a\xE2\x82", "a" + r},
      {"\xF0\x9F\x92", r},
      {"\xC0\xAF", r + r},          // C0 never starts a sequence
      {"\xED\xA0\x80", r + r + r},  // surrogate: each byte on its own
      {"\x80\x80", r + r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(display_form(c.bytes), c.shown);
  }
}

TEST(Utf8, DisplayFormEscapesControlCharacters) {
  struct Case {
    std::string bytes;
    std::string shown;
  };
  std::string printable;
  for (char c = ' '; c < 0x7F; ++c) printable += c;
  const Case cases[] = {
      {printable, printable},
      {"w\x1B[2J\x1B]0;owned\x07.zip", "w\\x1b[2J\\x1b]0;owned\\x07.zip"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"tab\there\r\n", "tab\\x09here\\x0d\\x0a"},
      {"\x1F\x7F", "\\x1f\\x7f"},
      // C1 controls, U+0080 to U+009F; the next character, a no-break space, is none.
      {"\xC2\x80 \xC2\x9B \xC2\x9F \xC2\xA0", "\\x80 \\x9b \\x9f \xC2\xA0"},
      // A lone C1 byte is no UTF-8 at all.
      {"\x9B", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(display_form(c.bytes), c.shown);
  }
}

}  // namespace
}  // namespace korvane
