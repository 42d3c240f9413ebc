#include "output/json_document.h"

#include <gtest/gtest.h>

#include <limits>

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

}  // namespace
}  // namespace korvane
