// Runs of the built binary stopped at points spread over their whole run, on each road, by
// SIGINT and by SIGKILL: what the directory holds afterwards is what the rules leave, never a
// file of ours half made, and every previous output is whole, old or new.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "https_fixture.h"

namespace korvane::testing {
namespace {

using nlohmann::json;

const char kLatest[] = "/repos/ACEmulator/ACE-World-16PY-Patches/releases/latest";
const char kAsset[] = "ACE-World-Database.sql.zip";
const char kOldJson[] = R"({"1": {"name": "Old", "creature_type": 0, "resists": {"fire": 0.5}}})";
const char kOldBinary[] = "\x01\x00\x00\xFF\xFF\xFF\x0F\x00";
const char kOldDump[] = "INSERT INTO `weenie` VALUES (1,'Old',10,'x');\n";

// A dump that takes the tool about half a second to read and write out.
std::string big_dump() {
  constexpr int kCreatures = 150000;
  std::string weenies = "INSERT INTO `weenie` VALUES ";
  std::string floats = "INSERT INTO `weenie_properties_float` VALUES ";
  for (int id = 1; id <= kCreatures; ++id) {
    const std::string n = std::to_string(id);
    weenies += "(" + n + ",'creature" + n + "',10,'x'),";
    floats += "(" + n + "," + n + ",64,0." + std::to_string(id % 9 + 1) + "),";
  }
  weenies.back() = ';';
  floats.back() = ';';
  return weenies + "\r\n" + floats + "\r\n";
}

enum class Road { kFile, kZip, kDownload };

const char* road_name(Road road) {
  return road == Road::kFile ? "File" : road == Road::kZip ? "Zip" : "Download";
}
void PrintTo(Road road, std::ostream* out) { *out << road_name(road); }

// A run of this dump takes about half a second; one that goes on for this long has hung.
constexpr double kHungAfterSeconds = 60;

// One test for each road, so that each has a time limit of its own.
class StoppedRun : public ::testing::TestWithParam<Road> {
 protected:
  static void SetUpTestSuite() {
    fixtures_ = new TempDir();
    write_file(fixtures_->file("dump.sql"), big_dump());
    ScopedChdir cwd(fixtures_->path());
    make_zip("release.zip", R"({"entries": [{"name": "world.sql", "src": "dump.sql"}]})");
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }

  // A directory as a run finds it: the input, and the previous outputs (and dump).
  void prepare(const TempDir& dir, Road road) {
    if (road == Road::kFile) {
      ASSERT_EQ(::link(fixtures_->file("dump.sql").c_str(), dir.file("dump.sql").c_str()), 0);
      write_file(dir.file("out.bin"), std::string(kOldBinary, 8));
    } else {
      write_file(dir.file("world.sql"), kOldDump);
    }
    if (road == Road::kZip) {
      ASSERT_EQ(::link(fixtures_->file("release.zip").c_str(), dir.file("release.zip").c_str()), 0);
    }
    write_file(dir.file("out.json"), kOldJson);
  }

  ProcessResult run(const TempDir& dir, Road road, const TestServer& proxy,
                    std::optional<ProcessOptions::Stop> stop) {
    ProcessOptions options = in_dir(dir.path());
    options.unset_env = network_variables();
    options.env = {{"HTTPS_PROXY", proxy.url()}, {"SSL_CERT_FILE", test_certs().ca_cert}};
    options.stop = stop;
    switch (road) {
      case Road::kFile:
        return run_korvane({"-i", "dump.sql", "-o", "out.json", "-b", "out.bin"}, options);
      case Road::kZip:
        return run_korvane({"-i", "release.zip", "-o", "out.json"}, options);
      case Road::kDownload:
        return run_korvane({"-o", "out.json"}, options);
    }
    return {};
  }

  static TempDir* fixtures_;
};

TempDir* StoppedRun::fixtures_ = nullptr;

TEST_P(StoppedRun, LeavesOnlyWhatTheRulesLeave) {
  const std::string zip = read_file(fixtures_->file("release.zip"));
  const std::string dump = read_file(fixtures_->file("dump.sql"));
  json routes;
  routes[kLatest] = {
      {"body",
       json{{"assets", json::array({{{"browser_download_url", "https://github.com/asset.zip"},
                                     {"name", kAsset}}})}}
           .dump()}};
  // Served over about a second, so that the download is a good part of the run.
  routes["/asset.zip"] = {{"body_file", fixtures_->file("release.zip")}, {"rate", zip.size()}};
  TestServer proxy(routes, TestServer::Mode::kProxy);

  const struct {
    Road road;
    const char* name;
    std::set<std::string> may_stay;  // what the directory may hold, besides the outputs
  } roads[] = {
      {Road::kFile, "file", {"dump.sql"}},
      {Road::kZip, "ZIP", {"release.zip", "world.sql"}},
      {Road::kDownload, "download", {kAsset, "world.sql"}},
  };
  constexpr int kMoments = 6;
  // A run that does not end is killed after this long, and fails.
  const ProcessOptions::Stop hung{kHungAfterSeconds, SIGKILL};
  for (const auto& road : roads) {
    if (road.road != GetParam()) continue;
    // A whole run: how long the road takes, and the outputs it writes.
    TempDir whole;
    prepare(whole, road.road);
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult done = run(whole, road.road, proxy, hung);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_FALSE(done.stopped) << "the run did not end within " << kHungAfterSeconds << " s";
    ASSERT_EQ(done.status, 0) << done.err;
    const json new_json = json::parse(read_file(whole.file("out.json")));
    const std::string new_binary =
        road.road == Road::kFile ? read_file(whole.file("out.bin")) : std::string();

    for (const int signal_number : {SIGINT, SIGKILL}) {
      for (int moment = 1; moment <= kMoments; ++moment) {
        const double at = seconds * moment / (kMoments + 1);
        SCOPED_TRACE(std::string(strsignal(signal_number)) + " after " + std::to_string(at) +
                     " s of " + std::to_string(seconds));
        TempDir dir;
        prepare(dir, road.road);
        const ProcessResult r = run(dir, road.road, proxy, ProcessOptions::Stop{at, signal_number});
        // A signal that comes as the process exits finds a run that has ended.
        if (r.status == 0) {
          EXPECT_TRUE(r.err.ends_with("Done, bestie! Stay winning. \xF0\x9F\x92\x85\n")) << r.err;
        } else {
          EXPECT_TRUE(r.stopped);
          EXPECT_EQ(r.status, 128 + signal_number) << r.err;
          EXPECT_LT(r.seconds_to_end, 2.0) << "ends within a second, give or take";
        }

        std::set<std::string> allowed = road.may_stay;
        allowed.insert("out.json");
        if (road.road == Road::kFile) allowed.insert("out.bin");
        // An existing file is replaced by naming the new one beside it, then renaming it over
        // the old: a kill -9 in between leaves the new file, whole, under its waiting name.
        bool left_waiting = false;
        for (const std::string& name : list_dir(dir.path())) {
          if (allowed.count(name) == 1) continue;
          const auto waits_for = [&](const std::string& target) {
            return name.size() == target.size() + 12 && name.starts_with("." + target + ".");
          };
          const std::string text = read_file(dir.file(name));
          if (signal_number == SIGKILL &&
              ((waits_for("out.json") && json::parse(text) == new_json) ||
               (waits_for("out.bin") && text == new_binary) ||
               (waits_for("world.sql") && text == dump))) {
            left_waiting = true;
          } else {
            ADD_FAILURE() << "left behind: " << name;
          }
        }
        const json document = json::parse(read_file(dir.file("out.json")));
        EXPECT_TRUE(document == json::parse(kOldJson) || document == new_json);
        if (road.road == Road::kFile) {
          const std::string binary = read_file(dir.file("out.bin"));
          EXPECT_TRUE(binary == std::string(kOldBinary, 8) || binary == new_binary);
        }
        if (file_exists(dir.file("world.sql"))) {
          const std::string sql = read_file(dir.file("world.sql"));
          EXPECT_TRUE(sql == kOldDump || sql == dump) << "a dump of " << sql.size() << " bytes";
        }
        if (file_exists(dir.file(kAsset))) {
          // The download in progress stays, as a failed one does.
          const std::string part = read_file(dir.file(kAsset));
          EXPECT_EQ(part, zip.substr(0, part.size()));
        }
        // The next run removes it.
        if (left_waiting) {
          const ProcessResult next = run(dir, road.road, proxy, hung);
          EXPECT_FALSE(next.stopped) << "the run did not end within " << kHungAfterSeconds << " s";
          EXPECT_EQ(next.status, 0) << next.err;
          for (const std::string& name : list_dir(dir.path())) {
            EXPECT_TRUE(allowed.count(name) == 1) << "left behind by the next run: " << name;
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, StoppedRun,
                         ::testing::Values(Road::kFile, Road::kZip, Road::kDownload),
                         [](const ::testing::TestParamInfo<Road>& info) {
                           return std::string(road_name(info.param));
                         });

}  // namespace
}  // namespace korvane::testing
