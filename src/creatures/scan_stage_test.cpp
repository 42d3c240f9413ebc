#include "creatures/scan_stage.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace korvane {
namespace {

const std::string kDump =
    "INSERT INTO `weenie` VALUES (7,'Rat',10,'x');\r\n"
    "INSERT INTO `weenie_properties_float` VALUES (1,7,64,0.5);\r\n";

// A stage left at any point, by a return or by an exception, releases its scan thread: were a
// release missing, the thread would wait for input or a bar that never comes and this test
// would hang in the stage's destructor.
TEST(ScanStageExtractAndScan, EveryWayOutReleasesTheScan) {
  enum Point { kStarted, kWritten, kClosed, kBarShown };
  for (const Point point : {kStarted, kWritten, kClosed, kBarShown}) {
    for (const bool thrown : {false, true}) {
      SCOPED_TRACE(std::to_string(point) + (thrown ? " thrown" : " returned"));
      try {
        ScanStage stage;
        if (point >= kWritten) {
          for (int i = 0; i < 1000; ++i) stage.input().write(kDump);
        }
        if (point >= kClosed) stage.close_input();
        if (point >= kBarShown) stage.show_bar(kDump.size() * 1000);
        if (thrown) throw std::runtime_error("a stage ends early");
      } catch (const std::runtime_error&) {
        EXPECT_TRUE(thrown);
      }
    }
  }
}

// A scan that fails early stops reading: the producer writes on without waiting for it.
TEST(ScanStageExtractAndScan, AScanThatStopsNeverHoldsUpItsProducer) {
  ScanStage stage;
  stage.input().write("\xFF\n");
  const std::string block(1 << 20, 'x');
  for (int i = 0; i < 64; ++i) stage.input().write(block);
  stage.close_input();
  auto table = stage.finish();
  ASSERT_FALSE(table.ok());
  EXPECT_EQ(table.error().message(), "stream did not contain valid UTF-8");
}

TEST(ScanStageExtractAndScan, FinishGivesTheTable) {
  ScanStage stage;
  stage.input().write(kDump);
  stage.close_input();
  stage.show_bar(kDump.size());
  auto table = stage.finish();
  ASSERT_TRUE(table.ok()) << table.error().message();
  ASSERT_EQ(table->size(), 1u);
  EXPECT_EQ(table->at(7).name, "Rat");
}

}  // namespace
}  // namespace korvane
