/*
 * Checks the JSON document in three ways: against literal text, against a plain token-by-token
 * writer, and as a file on disk. The renderer under test assembles prepared pieces, so the
 * comparison with the writer, over many generated creatures, is what catches a misplaced comma,
 * indent or bracket. The file tests then show that output passed on one creature at a time joins
 * up to the same document, and that a failing write reaches the caller.
 */
#include "output/json_document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "json_writer.h"
#include "test_support.h"

namespace korvane {
namespace {

std::string render(const CreatureTable& table, JsonStyle style) {
  std::string out;
  render_json_document(table, style, out);
  return out;
}

TEST(JsonDocument, WorkedExample) {
  CreatureTable table;
  add_creature(table, 7, "Rat");
  set_creature_type(table, 7, 2);
  set_resist(table, 7, DamageType::kFire, 1.25);
  // Set after fire but expected before it, since the output follows the order of the damage types
  // and not that of the calls.
  set_resist(table, 7, DamageType::kSlash, 0.5);
  EXPECT_EQ(render(table, JsonStyle::kPretty),
            "{\n"
            "  \"7\": {\n"
            "    \"name\": \"Rat\",\n"
            "    \"creature_type\": 2,\n"
            "    \"resists\": {\n"
            "      \"slash\": 0.5,\n"
            "      \"fire\": 1.25\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(
      render(table, JsonStyle::kCompact),
      "{\"7\":{\"name\":\"Rat\",\"creature_type\":2,\"resists\":{\"slash\":0.5,\"fire\":1.25}}}");
}

TEST(JsonDocument, EmptyTableAndOrdering) {
  // With no members the closing brace stays on the first line, even in the pretty style.
  EXPECT_EQ(render({}, JsonStyle::kPretty), "{}");
  EXPECT_EQ(render({}, JsonStyle::kCompact), "{}");

  CreatureTable table;
  // Ascending order here is numeric. Sorted as text, 300 and 4294967295 would both come before 5.
  for (uint32_t id : {4294967295u, 70000u, 5u, 300u}) add_creature(table, id, "x");
  // An infinite resist keeps its key and is written as null, whereas a resist that was never set
  // has no key at all.
  set_resist(table, 5, DamageType::kNether, std::numeric_limits<double>::infinity());
  set_resist(table, 5, DamageType::kSlash, 2.0);
  set_resist(table, 5, DamageType::kAcid, 0.75);
  EXPECT_EQ(render(table, JsonStyle::kCompact),
            "{\"5\":{\"name\":\"x\",\"creature_type\":0,\"resists\":"
            "{\"slash\":2.0,\"acid\":0.75,\"nether\":null}},"
            "\"300\":{\"name\":\"x\",\"creature_type\":0,\"resists\":{}},"
            "\"70000\":{\"name\":\"x\",\"creature_type\":0,\"resists\":{}},"
            "\"4294967295\":{\"name\":\"x\",\"creature_type\":0,\"resists\":{}}}");
}

// The document as the JSON writer gives it, a call per token: the reference that the
// renderer's pieces must match byte for byte.
std::string render_by_writer(const CreatureTable& table, JsonStyle style) {
  // Sorted separately, so that the reference does not depend on the order in which the table is
  // iterated.
  std::vector<uint32_t> ids;
  for (const auto& [id, creature] : table) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  std::string out;
  testing::JsonWriter json(out, style);
  json.begin_object();
  for (const uint32_t id : ids) {
    const CreatureResists& creature = table.at(id);
    json.name(std::to_string(id));
    json.begin_object();
    json.name("name");
    json.value(std::string_view(creature.name));
    json.name("creature_type");
    json.value(creature.creature_type);
    json.name("resists");
    json.begin_object();
    for (size_t i = 0; i < kDamageTypeCount; ++i) {
      const auto type = static_cast<DamageType>(i);
      if (const auto v = creature.resists.find(type)) {
        json.name(damage_type_key(type));
        json.value(*v);
      }
    }
    json.end_object();
    json.end_object();
  }
  json.end_object();
  return out;
}

// Every set of resists (the bits of a counter), names that need escapes or run long, the
// extreme ids and types, and doubles of every form, some repeated and many distinct.
TEST(JsonDocument, RenderedAsTheWriterWritesIt) {
  const std::string names[] = {"",
                               "Rat",
                               "say \"hi\"",
                               "back\\slash",
                               "tab\there",
                               std::string(1, '\x01'),
                               "Caf\xC3\xA9",
                               std::string(200, 'n') + "\n"};
  const double values[] = {0.0,
                           -0.0,
                           1.0,
                           0.5,
                           1e-7,
                           1.5e300,
                           -123456789.125,
                           std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()};
  CreatureTable table;
  // With eight damage types, 256 counters cover every set of resists, so 600 go through all of
  // them twice and begin a third round.
  for (uint32_t n = 0; n < 600; ++n) {
    // The ids stay distinct: 0 and UINT32_MAX for the first two, then multiples of 37 from 74 to
    // 22163. A repeated id would leave fewer creatures than counters.
    const uint32_t id = n == 0 ? 0 : n == 1 ? UINT32_MAX : n * 37;
    add_creature(table, id, names[n % std::size(names)]);
    set_creature_type(table, id, n == 2 ? UINT32_MAX : n % 5);
    for (size_t i = 0; i < kDamageTypeCount; ++i) {
      if ((n >> i) & 1) {
        // Every third creature draws on the nine listed values, which therefore recur. The others
        // get reciprocals that are all different, because i stays below 8 and n * 8 + i is unique
        // to each pair; that is far more than the 64 texts the renderer remembers. The divisor is
        // never 0, as n = 0 takes the first branch.
        const double v = n % 3 == 0 ? values[(n + i) % std::size(values)] : 1.0 / (n * 8 + i);
        set_resist(table, id, static_cast<DamageType>(i), v);
      }
    }
  }
  for (const JsonStyle style : {JsonStyle::kPretty, JsonStyle::kCompact}) {
    SCOPED_TRACE(style == JsonStyle::kPretty ? "pretty" : "compact");
    EXPECT_EQ(render(table, style), render_by_writer(table, style));
    // A lone creature is both first and last, so no comma may appear, and its empty resists object
    // must close on the same line.
    CreatureTable one;
    add_creature(one, 9, "only");
    EXPECT_EQ(render(one, style), render_by_writer(one, style));
    EXPECT_EQ(render({}, style), render_by_writer({}, style));
  }
}

// A table whose document takes many pieces to write.
CreatureTable large_table() {
  CreatureTable table;
  for (uint32_t id = 1; id <= 20000; ++id) {
    add_creature(table, id * 7, "creature number " + std::to_string(id));
    set_creature_type(table, id * 7, id % 90);
    // Each creature has one resist, the type changing with the id, and its value differs from all
    // the others in the table.
    set_resist(table, id * 7, static_cast<DamageType>(id % kDamageTypeCount), 1.0 / id);
  }
  return table;
}

TEST(JsonDocument, WrittenAsRendered) {
  const CreatureTable table = large_table();
  testing::TempDir dir;
  // A file gets the pretty style, hence the style in the comparison below. The writer empties its
  // buffer after each creature, so a piece lost or written twice would show up as a difference.
  ASSERT_TRUE(write_json_document(table, dir.file("out.json")).ok());
  EXPECT_EQ(testing::read_file(dir.file("out.json")), render(table, JsonStyle::kPretty));
}

TEST(JsonDocument, AFailedWriteIsReported) {
  // On Linux, writes to this device fail with ENOSPC, which is error 28. The failure may surface
  // during a write or only at the finish, and the test accepts either.
  const Status s = write_json_document(large_table(), "/dev/full");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "No space left on device (os error 28)");
}

}  // namespace
}  // namespace korvane
