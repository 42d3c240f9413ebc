#include "output/json_document.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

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
  EXPECT_EQ(render({}, JsonStyle::kPretty), "{}");
  EXPECT_EQ(render({}, JsonStyle::kCompact), "{}");

  CreatureTable table;
  for (uint32_t id : {4294967295u, 70000u, 5u, 300u}) add_creature(table, id, "x");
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

// A table whose document takes many pieces to write.
CreatureTable large_table() {
  CreatureTable table;
  for (uint32_t id = 1; id <= 20000; ++id) {
    add_creature(table, id * 7, "creature number " + std::to_string(id));
    set_creature_type(table, id * 7, id % 90);
    set_resist(table, id * 7, static_cast<DamageType>(id % kDamageTypeCount), 1.0 / id);
  }
  return table;
}

TEST(JsonDocument, WrittenAsRendered) {
  const CreatureTable table = large_table();
  testing::TempDir dir;
  ASSERT_TRUE(write_json_document(table, dir.file("out.json")).ok());
  EXPECT_EQ(testing::read_file(dir.file("out.json")), render(table, JsonStyle::kPretty));
}

TEST(JsonDocument, AFailedWriteIsReported) {
  const Status s = write_json_document(large_table(), "/dev/full");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "No space left on device (os error 28)");
}

}  // namespace
}  // namespace korvane
