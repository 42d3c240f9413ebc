#include "json_writer.h"

#include <gtest/gtest.h>

namespace korvane::testing {
namespace {

TEST(JsonWriter, PrettyAndCompactNesting) {
  for (const auto style : {JsonStyle::kPretty, JsonStyle::kCompact}) {
    std::string out;
    JsonWriter json(out, style);
    json.begin_object();
    json.name("a");
    json.begin_object();
    json.end_object();
    json.name("b");
    json.begin_object();
    json.name("c");
    json.value(uint32_t{1});
    json.end_object();
    json.end_object();
    EXPECT_EQ(out, style == JsonStyle::kPretty ? "{\n  \"a\": {},\n  \"b\": {\n    \"c\": 1\n  }\n}"
                                               : "{\"a\":{},\"b\":{\"c\":1}}");
  }
}

}  // namespace
}  // namespace korvane::testing
