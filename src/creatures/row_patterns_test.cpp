#include "creatures/row_patterns.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include "reference_scan.h"

namespace korvane {
namespace {

class RowPatternsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto compiled = compile_row_patterns();
    ASSERT_TRUE(compiled.ok()) << compiled.error().message();
    patterns_ = std::make_unique<RowPatterns>(std::move(compiled).value());
  }
  std::unique_ptr<RowPatterns> patterns_;
};

TEST_F(RowPatternsTest, WeenieRowsAddOnlyCreatures) {
  CreatureTable table;
  ASSERT_TRUE(
      testing::apply_weenie_rows(*patterns_,
                                 "INSERT INTO `weenie` VALUES (5,'Alpha',10,'2020-01-01 00:00:00'),"
                                 "(6,'Beta',6,'2020-01-01 00:00:00'),(7,'O\\'Brien',10,'x');",
                                 table)
          .ok());
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[5].name, "Alpha");
  EXPECT_EQ(table[5].creature_type, 0u);
  EXPECT_TRUE(table[5].resists.empty());
  EXPECT_EQ(table[7].name, "O\\'Brien");
}

TEST_F(RowPatternsTest, LazyGroupsRunOverTupleBoundaries) {
  struct Case {
    const char* line;
    std::vector<std::pair<uint32_t, std::string>> creatures;
  };
  const Case cases[] = {
      {"(10,'A',10,NULL),(11,'B',10,'y')", {{10, "A',10,NULL),(11,'B"}}},
      {"(9,'A',10,'x',5),(10,'B',10,'y')", {{9, "A"}}},
      {"( 5,'Alpha',10,'x'),(6,'B',10,'y')", {{6, "B"}}},
      {"(5,'A',10,'x' ),(6,'B',10,'y')", {{5, "A"}}},
      {"(5 ,\xC2\xA0'A'\xE3\x80\x80,\t10 , 'x')", {{5, "A"}}},
      {"(5,\xE1\xA0\x8E'A',10,'x')", {}},  // U+180E is not white space
      {"(5,NULL,10,'x')", {}},
      {"(5,'tab\there / caf\xC3\xA9',10,'x')", {{5, "tab\there / caf\xC3\xA9"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    CreatureTable table;
    ASSERT_TRUE(testing::apply_weenie_rows(*patterns_, c.line, table).ok());
    ASSERT_EQ(table.size(), c.creatures.size());
    for (const auto& [id, name] : c.creatures) EXPECT_EQ(table[id].name, name);
  }
}

TEST_F(RowPatternsTest, PropertyRowsFillKnownCreatures) {
  CreatureTable table;
  add_creature(table, 5, "Alpha");
  ASSERT_TRUE(testing::apply_float_rows(*patterns_,
                                        "(1,5,64,0.5),(2,5,166,1.25),(3,5,71,9),(4,6,64,0.1),"
                                        "(5,5,67,NULL),(6,5,68,5.),(7,5,69,1e999),(8,5,65,-.5 )",
                                        table)
                  .ok());
  ASSERT_TRUE(testing::apply_int_rows(
                  *patterns_, "(1,5,2,31),(2,5,3,7),(3,5,2,-1),(4,6,2,8),(5, 5 ,2, 12 )", table)
                  .ok());
  const auto& r = table[5].resists;
  EXPECT_EQ(r.find(DamageType::kSlash), 0.5);
  EXPECT_EQ(r.find(DamageType::kNether), 1.25);
  EXPECT_EQ(r.find(DamageType::kFire), std::nullopt);
  EXPECT_EQ(r.find(DamageType::kCold), std::nullopt);
  EXPECT_EQ(r.find(DamageType::kAcid), std::numeric_limits<double>::infinity());
  EXPECT_EQ(r.find(DamageType::kPierce), -0.5);
  EXPECT_EQ(table[5].creature_type, 12u);
  EXPECT_EQ(table.size(), 1u);
}

TEST_F(RowPatternsTest, FieldErrorsStopTheHandlerAfterEarlierTuples) {
  struct Case {
    Status (*handler)(const RowPatterns&, std::string_view, CreatureTable&);
    const char* line;
    const char* error;
  };
  const Case cases[] = {
      {testing::apply_int_rows, "(1,5,2,31),(2,99,3,4294967296),(3,5,2,40)",
       "number too large to fit in target type"},
      {testing::apply_int_rows, "(4294967296,5,2,31),(1,4294967296,1,1)",
       "number too large to fit in target type"},  // the row number is never read
      {testing::apply_float_rows, "(1,5,64,0.5),(2,5,\xD9\xA3,0.25)",
       "invalid digit found in string"},
      {testing::apply_weenie_rows, "(5,'A',10,'x'),(\xD9\xA3,'B',10,'y')",
       "invalid digit found in string"},
      {testing::apply_weenie_rows, "(5,'A',10,'x'),(6,'B',99999999999,'y')",
       "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    CreatureTable table;
    add_creature(table, 5, "Alpha");
    const Status s = c.handler(*patterns_, c.line, table);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.error);
  }
  CreatureTable table;
  add_creature(table, 5, "Alpha");
  ASSERT_FALSE(
      testing::apply_int_rows(*patterns_, "(1,5,2,31),(2,99,3,4294967296),(3,5,2,40)", table).ok());
  EXPECT_EQ(table[5].creature_type, 31u) << "tuples before the error stay applied";
}

TEST(ReadFields, UnsignedIntegers) {
  struct Case {
    const char* digits;
    std::optional<uint32_t> value;
    const char* error;
  };
  const Case cases[] = {
      {"0", 0u, ""},
      {"007", 7u, ""},
      {"4294967295", 4294967295u, ""},
      {"4294967296", std::nullopt, "number too large to fit in target type"},
      {"99999999999999999999", std::nullopt, "number too large to fit in target type"},
      {"\xD9\xA3", std::nullopt, "invalid digit found in string"},
      {"12\xEF\xBC\x93", std::nullopt, "invalid digit found in string"},
      {"99999999999\xD9\xA3", std::nullopt, "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digits);
    auto r = read_u32_field(c.digits);
    ASSERT_EQ(r.ok(), c.value.has_value());
    if (c.value) {
      EXPECT_EQ(*r, *c.value);
    } else {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(ReadFields, FloatsAreCorrectlyRounded) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double value;
  };
  const Case cases[] = {
      {"5", 5.0},
      {"-0.25", -0.25},
      {".5", 0.5},
      {"-.5", -0.5},
      {"+1", 1.0},
      {"1e-3", 0.001},
      {"2.5E+10", 2.5e10},
      {"0.1", 0.1},
      {"1e999", inf},
      {"-1e999", -inf},
      {"1e-999", 0.0},
      {"+1e999", inf},
      {"4.9406564584124654e-324", 5e-324},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"9007199254740993", 9007199254740992.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_f64_field(c.text), c.value);
  }
  EXPECT_TRUE(std::signbit(read_f64_field("-1e-999")));
  EXPECT_TRUE(std::signbit(read_f64_field("-0.0")));
  EXPECT_TRUE(std::signbit(read_f64_field("-0")));
}

TEST(ReadFields, FloatsMatchTheLibraryConversion) {
  // Random values of every shape the pattern admits, around the 15 digits up to which a
  // shorter conversion may be taken.
  std::mt19937 rng(7);
  const auto digits = [&](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += static_cast<char>('0' + rng() % 10);
    return text;
  };
  for (int i = 0; i < 200000; ++i) {
    std::string text = rng() % 3 == 0 ? "-" : rng() % 2 == 0 ? "+" : "";
    text += digits(static_cast<int>(rng() % 10));
    if (rng() % 4 != 0 || text.empty() || text.back() < '0') text += "." + digits(1 + rng() % 12);
    if (rng() % 10 == 0) text += "e" + std::to_string(static_cast<int>(rng() % 40) - 20);
    SCOPED_TRACE(text);
    const double expected = std::strtod(text.c_str(), nullptr);
    const double actual = read_f64_field(text);
    ASSERT_EQ(std::memcmp(&actual, &expected, sizeof actual), 0) << actual << " vs " << expected;
  }
}

// Records what the handlers send, in order, with the values' exact bits.
struct RecordingSink final : RowSink {
  void add_creature(uint32_t id, std::string_view name) override {
    log += "add " + std::to_string(id) + " " + std::string(name) + "\n";
  }
  void set_resist(uint32_t id, DamageType type, double value) override {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    log += "resist " + std::to_string(id) + " " + std::to_string(static_cast<int>(type)) + " " +
           std::to_string(bits) + "\n";
  }
  void set_creature_type(uint32_t id, uint32_t value) override {
    log += "type " + std::to_string(id) + " " + std::to_string(value) + "\n";
  }
  std::string log;
};

// A statement of `tuples` tuples, mostly as the dump tools write them. Its numbers have up to
// six digits, and one in `odd_one_in` is of any length up to 21 (past eight digits, past the
// 32-bit range, with leading zeros). Its values are integers or have a point, and one in
// `odd_one_in` has a sign, an exponent, no digit before the point or too many digits for one
// division. In one tuple in `miss_one_in` on average there is a near miss: white space, a
// character swapped, a tuple cut short. The last few may lie too close to the end of the line
// for a wide read.
std::string plain_statement(std::mt19937& rng, int tuples, uint32_t odd_one_in,
                            uint32_t miss_one_in) {
  const auto below = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
  const auto number = [&] {
    std::string text;
    for (int d = 1 + static_cast<int>(below(below(odd_one_in) == 0 ? 21 : 6)); d > 0; --d) {
      text += static_cast<char>('0' + below(10));
    }
    return text;
  };
  static const char* const kProperties[] = {"64", "65", "66", "67", "68", "69", "70", "166", "2", "71"};
  // Leading zeros before a kept property, or any number at all.
  static const char* const kOddProperties[] = {"0067", "00002", ""};
  std::string line = "VALUES ";
  for (int t = tuples - 1; t >= 0; --t) {
    std::string value;
    switch (below(odd_one_in) == 0 ? below(9) : 4 * below(2)) {
      case 0:
        value = number();
        break;
      case 8: {
        // Sixteen digits or so: past what one division rounds correctly.
        const uint32_t point = 7 + below(3);
        for (uint32_t d = 0; d < 17; ++d) {
          value += d == point ? '.' : static_cast<char>('0' + below(10));
        }
        break;
      }
      case 1:
        value = (below(2) == 0 ? "-" : "+") + number() + "." + number();
        break;
      case 2:
        value = "." + number();
        break;
      case 3:
        value = number() + "e" + (below(2) == 0 ? "-" : "") + number();
        break;
      default:
        value = number() + "." + number();
    }
    std::string property = kProperties[below(10)];
    if (below(odd_one_in) == 0) property = kOddProperties[below(3)];
    if (property.empty()) property = number();
    std::string tuple = "(" + number() + "," + number() + "," + property + "," + value + ")";
    if (below(miss_one_in) == 0) {
      static const char* const kSwaps[] = {" ", ")", "(", ",", "", ".", "-", "e", "x", "\xC2\xA0"};
      tuple.replace(1 + below(static_cast<uint32_t>(tuple.size() - 1)), 1, kSwaps[below(10)]);
    }
    line += tuple + (t > 0 ? "," : below(2) == 0 ? ";" : "");
  }
  return line;
}

// The handlers with the hand-written matcher send what they send with the engine alone, and
// fail the same way.
void expect_rows_as_the_engine_gives(const std::string& line) {
  static const RowPatterns fast = std::move(compile_row_patterns()).value();
  static const RowPatterns reference = std::move(compile_row_patterns(Matcher::kRegexOnly)).value();
  for (const bool floats : {true, false}) {
    RecordingSink got;
    RecordingSink want;
    const Status a = floats ? apply_float_rows(fast, line, got) : apply_int_rows(fast, line, got);
    const Status b = floats ? apply_float_rows(reference, line, want)
                            : apply_int_rows(reference, line, want);
    ASSERT_EQ(got.log, want.log) << (floats ? "float rows" : "int rows");
    ASSERT_EQ(a.ok() ? "" : a.error().message(), b.ok() ? "" : b.error().message());
  }
}

TEST(RowHandlers, PlainTuplesGiveWhatTheEngineGives) {
  std::mt19937 rng(11);
  for (int i = 0; i < 20000; ++i) {
    // Now and then more tuples than the matcher reads in one batch.
    const int tuples = 1 + static_cast<int>(rng() % 4 == 0 ? rng() % 100 : rng() % 12);
    const std::string line = plain_statement(rng, tuples, 3, 10);
    SCOPED_TRACE(line);
    ASSERT_NO_FATAL_FAILURE(expect_rows_as_the_engine_gives(line));
  }
}

// Tuples that are almost plain, or plain but with numbers that might not fit or not convert in
// one division, at the start of a statement and among plain tuples before and after them, where
// two readers may share the work.
TEST(RowHandlers, NearMissesGiveWhatTheEngineGives) {
  static const char* const kTuples[] = {
      "(1,2,2,)",          "(1,,2,5)",          "(1,2,,5)",           "(,1,2,5)",
      "(1,2,64,)",         "(1,2,64,-)",        "(1,2,64,5.)",        "(1,2,64,.5)",
      "(1,2,64,+.5)",      "(1,2,64,-0.25)",    "(1,2,064,5)",        "(1,2,0064,5)",
      "(1,2,002,7)",       "(1,2,2,4294967295)", "(1,2,2,4294967296)", "(1,4294967296,2,5)",
      "(1,2,4294967298,5)", "(1,2,64,1.5e3)",   "(1,2,64,123456789.5)", "(1,2,64,1234567.12345678)",
      "(1,2,64,12345678.12345678)", "(1,2,64,5,6)", "(1 ,2,64,5)",     "(1,2,64,5 )",
      "(1,2,2,5)(3,4,2,6)", "(1,2,2,5),,(3,4,2,6)", "(123456789,2,64,5)", "(1,2,64,5))",
      "(1,2, 2,5)",        "(1,2,02)5)",
  };
  // Plain tuples of either table: integer values, and values with a point.
  std::string plain[2];
  for (int i = 0; i < 150; ++i) {
    const std::string head = "(" + std::to_string(i) + "," + std::to_string(1000 + i / 3) + "," +
                             (i % 2 == 0 ? "2," : "66,") + std::to_string(i * 7);
    plain[0] += head + "),";
    plain[1] += head + "." + std::to_string(i % 10) + "),";
  }
  for (const char* tuple : kTuples) {
    for (const std::string& run : plain) {
      for (const std::string& line : {"VALUES " + std::string(tuple) + "," + run + "(9,9,2,9);",
                                      "VALUES " + run + std::string(tuple) + "," + run + "(9,9,2,9);",
                                      "VALUES " + run + run + std::string(tuple)}) {
        SCOPED_TRACE(line);
        ASSERT_NO_FATAL_FAILURE(expect_rows_as_the_engine_gives(line));
      }
    }
  }
}

// Statements as long as the dump's, read kilobytes at a time by two readers at once, with a
// near miss now and then that ends a run in either reader's half.
TEST(RowHandlers, LongStatementsGiveWhatTheEngineGives) {
  std::mt19937 rng(12);
  for (int i = 0; i < 150; ++i) {
    const std::string line = plain_statement(rng, 200 + static_cast<int>(rng() % 2000), 400,
                                             i % 3 == 0 ? 100000 : 50 + rng() % 400);
    SCOPED_TRACE("statement " + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(expect_rows_as_the_engine_gives(line));
  }
}

// Long statements of nothing but digits, commas and parentheses, where the integer handler
// looks only at the places of its property: tuples cut short or run on, parentheses doubled or
// missing, the property in another field or with leading zeros, now and then numbers of ten
// or eleven digits, among plain tuples.
TEST(RowHandlers, DigitsCommasAndParenthesesGiveWhatTheEngineGives) {
  std::mt19937 rng(13);
  const auto below = [&](uint32_t n) {
    return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng);
  };
  // No leading zero but now and then, as the dump tools write them.
  const auto number = [&](uint32_t most) {
    std::string text(1, static_cast<char>('0' + below(10)));
    for (uint32_t d = below(most); d > 0; --d) text += static_cast<char>('0' + below(10));
    if (text.size() > 1 && text[0] == '0' && below(10) != 0) text[0] = '1';
    return text;
  };
  static const char* const kProperties[] = {"2", "2", "2", "1", "12", "20", "22", "02", "002", "0"};
  static const char* const kPieces[] = {"(", ")", ",", "2", ",2,", "(1,2,2,", "0", " "};
  for (int i = 0; i < 300; ++i) {
    // Near misses from rare (a run of several kilobytes without one) to one tuple in five.
    const uint32_t miss_one_in = i % 4 == 0 ? 100000 : 5 + below(200);
    const uint32_t long_one_in = i % 3 == 0 ? 100000 : 20 + below(2000);
    std::string line = "VALUES ";
    for (int t = 200 + static_cast<int>(below(1500)); t > 0; --t) {
      const auto field = [&] { return number(below(long_one_in) == 0 ? 11 : 6); };
      std::string tuple = "(" + field() + "," + field() + "," + kProperties[below(10)] + "," +
                          field() + ")";
      if (below(miss_one_in) == 0) {
        const uint32_t at = below(static_cast<uint32_t>(tuple.size()) + 1);
        if (below(2) == 0) {
          tuple.insert(at, kPieces[below(8)]);
        } else if (at < tuple.size()) {
          tuple.erase(at, 1 + below(3));
        }
      }
      line += tuple + (below(miss_one_in) == 0 ? "" : ",");
    }
    line += "(9,9,2,9);";
    SCOPED_TRACE("statement " + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(expect_rows_as_the_engine_gives(line));
  }
}

}  // namespace
}  // namespace korvane
