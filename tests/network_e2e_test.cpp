// The default road through the built binary: korvane with no --input, reaching
// "api.github.com" and the download hosts through a local proxy (HTTPS_PROXY) that
// terminates TLS with the test CA given by SSL_CERT_FILE, as a user would configure it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <thread>

#include "https_fixture.h"

namespace korvane::testing {
namespace {

using nlohmann::json;

const char kLatest[] = "/repos/ACEmulator/ACE-World-16PY-Patches/releases/latest";
const char kRelease[] = "/ACEmulator/ACE-World-16PY-Patches/releases/download/v1/db.zip";
const char kAsset[] = "ACE-World-Database.sql.zip";
const char kDump[] =
    "INSERT INTO `weenie` VALUES (7,'Rat',10,'x');\r\n"
    "INSERT INTO `weenie_properties_float` VALUES (1,7,64,0.5);\r\n";
const char kJson[] = "{\"7\":{\"name\":\"Rat\",\"creature_type\":0,\"resists\":{\"slash\":0.5}}}";
const char kLookupLine[] = "Looking up latest release from ACEmulator/ACE-World-16PY-Patches...\n";
const char kDone[] = "Done, bestie! Stay winning. \xF0\x9F\x92\x85\n";

class NetworkEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(fixtures_.file("dump.sql"), kDump);
    ScopedChdir cwd(fixtures_.path());
    make_zip("db.zip", R"({"entries": [{"name": "world.sql", "src": "dump.sql"}]})");
    write_file("not-a-zip.html", "<html>maintenance</html>");
  }

  // Routes for a release whose asset address redirects to the download host; `published`
  // adds members to the asset in the answer.
  json routes(const std::string& asset_file, const json& published = json::object()) {
    json asset = {{"browser_download_url", std::string("https://github.com") + kRelease},
                  {"name", kAsset}};
    asset.update(published);
    json r;
    r[kLatest] = {{"body", json{{"assets", json::array({asset})}}.dump()}};
    r[kRelease] = {{"redirect", "https://objects.githubusercontent.com/asset/db.zip"}};
    r["/asset/db.zip"] = {{"body_file", fixtures_.file(asset_file)}};
    return r;
  }

  ProcessResult run(const TestServer& proxy, std::vector<std::string> args,
                    const std::string& dir = "") {
    ProcessOptions options = in_dir(dir.empty() ? work_.path() : dir);
    options.unset_env = network_variables();
    options.env = {{"HTTPS_PROXY", proxy.url()}, {"SSL_CERT_FILE", test_certs().ca_cert}};
    return run_korvane(args, options);
  }

  std::string head() const {
    return std::string(kLookupLine) + "Downloading " + kAsset + "...\nExtracting " + work_.path() +
           "/" + kAsset + "...\n";
  }

  TempDir fixtures_;
  TempDir work_;
};

TEST_F(NetworkEndToEnd, FullRoadRemovesTheWorkingFiles) {
  TestServer proxy(routes("db.zip"), TestServer::Mode::kProxy);
  const auto r = run(proxy, {"-o", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kJson);
  EXPECT_EQ(r.err, head() + "Parsing SQL file: " + work_.path() + "/world.sql\n" +
                       "Writing 1 creatures (filtered out 0 with no resists or all 1.0)\n" + kDone);
  EXPECT_TRUE(list_dir(work_.path()).empty());

  std::vector<std::string> tunnels;
  for (const auto& request : proxy.requests()) {
    tunnels.push_back(request["connect"]);
    EXPECT_EQ(request["headers"]["User-Agent"], "quarrybell-tools");
  }
  EXPECT_EQ(tunnels, (std::vector<std::string>{"api.github.com:443", "github.com:443",
                                               "objects.githubusercontent.com:443"}));
}

// A proxy's password stays out of the debug log, whether its setting has a scheme or not
// (libcurl takes one without a scheme for http, and quotes the setting as it is).
TEST_F(NetworkEndToEnd, DebugLogShowsTheClientsDiagnosticsWithoutSecrets) {
  TestServer proxy(routes("db.zip"), TestServer::Mode::kProxy);
  const std::string port = std::to_string(proxy.port());
  for (const std::string& setting :
       {"http://user:s3cret@127.0.0.1:" + port, "user:s3cret@127.0.0.1:" + port}) {
    SCOPED_TRACE(setting);
    ProcessOptions options = in_dir(work_.path());
    options.unset_env = network_variables();
    options.env = {{"HTTPS_PROXY", setting},
                   {"SSL_CERT_FILE", test_certs().ca_cert},
                   {"KORVANE_LOG", "debug"}};
    const auto r = run_korvane({"-o", "-"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kJson);
    EXPECT_NE(r.err.find("debug korvane] > CONNECT api.github.com:443"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Proxy-Authorization: [redacted]"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("dXNlcjpzM2NyZXQ"), std::string::npos) << r.err;  // base64 of user:s3cret
  }
}

// Nor does it reach the error report, where libcurl quotes a setting that it cannot use.
TEST_F(NetworkEndToEnd, ErrorReportsShowNoProxyPassword) {
  for (const char* log : {"error", "debug"}) {
    SCOPED_TRACE(log);
    ProcessOptions options = in_dir(work_.path());
    options.unset_env = network_variables();
    options.env = {{"HTTPS_PROXY", "http://alice:S3cret PW@127.0.0.1:9"},
                   {"SSL_CERT_FILE", test_certs().ca_cert},
                   {"KORVANE_LOG", log}};
    const auto r = run_korvane({}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: error sending request for url (https://api.github.com"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("S3cret"), std::string::npos) << r.err;
  }
}

TEST_F(NetworkEndToEnd, KeepLeavesBothWorkingFiles) {
  TestServer proxy(routes("db.zip"), TestServer::Mode::kProxy);
  const auto r = run(proxy, {"--keep", "-b", "out.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(list_dir(work_.path()),
            (std::vector<std::string>{kAsset, "creature_resists.json", "out.bin", "world.sql"}));
  EXPECT_EQ(read_file(work_.file(kAsset)), read_file(fixtures_.file("db.zip")));
  EXPECT_EQ(read_file(work_.file("world.sql")), kDump);
}

TEST_F(NetworkEndToEnd, FailuresLeaveWhatTheyReached) {
  TestServer proxy(routes("db.zip"), TestServer::Mode::kProxy);
  // After extraction: the archive is gone already, the SQL file stays.
  auto r = run(proxy, {"-o", "missing/out.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, head() + "Parsing SQL file: " + work_.path() + "/world.sql\n" +
                       "Writing 1 creatures (filtered out 0 with no resists or all 1.0)\n"
                       "Writing JSON to missing/out.json...\n"
                       "Error: No such file or directory (os error 2)\n");
  EXPECT_EQ(list_dir(work_.path()), std::vector<std::string>{"world.sql"});

  // In extraction: an error page saved as the asset stays.
  TestServer broken(routes("not-a-zip.html"), TestServer::Mode::kProxy);
  TempDir other;
  ProcessOptions options = in_dir(other.path());
  options.unset_env = network_variables();
  options.env = {{"HTTPS_PROXY", broken.url()}, {"SSL_CERT_FILE", test_certs().ca_cert}};
  r = run_korvane({}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string(kLookupLine) + "Downloading " + kAsset + "...\nExtracting " +
                       other.path() + "/" + kAsset +
                       "...\nError: not a ZIP archive: no end-of-central-directory record\n");
  EXPECT_EQ(list_dir(other.path()), std::vector<std::string>{kAsset});
}

TEST_F(NetworkEndToEnd, TheDownloadIsCheckedAgainstWhatTheReleasePublishes) {
  const std::string zip = read_file(fixtures_.file("db.zip"));
  const auto sum = run_process({"/usr/bin/sha256sum", fixtures_.file("db.zip")});
  ASSERT_EQ(sum.status, 0) << sum.err;
  const std::string hex = sum.out.substr(0, 64);
  const std::string zeros(64, '0');
  const std::string n = std::to_string(zip.size());
  const std::string mismatch = std::string(kAsset) + " does not match the release: ";
  struct Case {
    const char* name;
    json published;
    std::string asset_file;
    std::string error;  // empty: the run succeeds
  };
  const Case cases[] = {
      {"both right", {{"size", zip.size()}, {"digest", "sha256:" + hex}}, "db.zip", ""},
      {"neither", json::object(), "db.zip", ""},
      {"null, another algorithm",
       {{"size", nullptr}, {"digest", "sha512:" + hex + hex}},
       "db.zip",
       ""},
      {"wrong digest",
       {{"size", zip.size()}, {"digest", "sha256:" + zeros}},
       "db.zip",
       mismatch + "SHA-256 " + zeros + " expected, " + hex + " received"},
      {"wrong size",
       {{"size", zip.size() + 1}, {"digest", "sha256:" + hex}},
       "db.zip",
       mismatch + std::to_string(zip.size() + 1) + " bytes expected, " + n + " received"},
      {"an error page for the asset",
       {{"size", zip.size()}},
       "not-a-zip.html",
       mismatch + n + " bytes expected, 24 received"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer proxy(routes(c.asset_file, c.published), TestServer::Mode::kProxy);
    TempDir dir;
    const auto r = run(proxy, {"-o", "-"}, dir.path());
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, kJson);
      EXPECT_TRUE(list_dir(dir.path()).empty());
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, std::string(kLookupLine) + "Downloading " + kAsset +
                           "...\nError: " + c.error + "\n");
      EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{kAsset}) << "the download stays";
      EXPECT_EQ(read_file(dir.file(kAsset)), read_file(fixtures_.file(c.asset_file)));
    }
  }
}

TEST_F(NetworkEndToEnd, LookupAndTransportErrors) {
  TestServer empty(json{{kLatest, {{"status", 404}, {"body", R"({"message":"Not Found"})"}}}},
                   TestServer::Mode::kProxy);
  auto r = run(empty, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string(kLookupLine) + "Error: No download URL found\n");
  EXPECT_TRUE(list_dir(work_.path()).empty());

  TestServer rogue(routes("db.zip"), TestServer::Mode::kProxy, TestServer::Cert::kRogue);
  r = run(rogue, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string(kLookupLine) +
                       "Error: error sending request for url (https://api.github.com" + kLatest +
                       ")\n\nCaused by:\n    0: SSL peer certificate or SSH remote key was not OK\n"
                       "    1: SSL certificate problem: self-signed certificate\n");
}

// The archive is unpacked while it downloads; the central directory at its end decides
// whether that stands. Whichever way it goes, the run gives what extracting the downloaded file
// gives. The debug log tells which way it went, and why where the stream could not follow.
TEST_F(NetworkEndToEnd, StreamedEntryStandsOnlyWhereTheDirectoryConfirmsIt) {
  {
    ScopedChdir cwd(fixtures_.path());
    write_file("other.sql", "INSERT INTO `weenie` VALUES (9,'Bat',10,'x');\n");
    // The local headers give other.sql first, the central directory world.sql.
    make_zip("two.zip",
             R"({"cd_order": [1, 0], "entries": [{"name": "other.sql", "src": "other.sql"},
                                                              {"name": "world.sql", "src": "dump.sql"}]})");
    // A self-extractor's stub comes before the first local header.
    make_zip("stub.zip",
             R"({"prefix": "MZ stub", "entries": [{"name": "world.sql", "src": "dump.sql"}]})");
  }
  const struct {
    const char* archive;
    const char* log;
  } cases[] = {
      {"db.zip", "the streamed entry world.sql stands"},
      {"two.zip", "the streamed entry other.sql is not the archive's dump entry"},
      {"stub.zip", "the stream could not follow the archive: no local header at byte 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    TestServer proxy(routes(c.archive), TestServer::Mode::kProxy);
    ProcessOptions options = in_dir(work_.path());
    options.unset_env = network_variables();
    options.env = {{"HTTPS_PROXY", proxy.url()},
                   {"SSL_CERT_FILE", test_certs().ca_cert},
                   {"KORVANE_LOG", "debug"}};
    const auto r = run_korvane({"--keep", "-o", "-"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kJson);
    EXPECT_NE(r.err.find(c.log), std::string::npos) << r.err;
    EXPECT_EQ(list_dir(work_.path()), (std::vector<std::string>{kAsset, "world.sql"}));
    EXPECT_EQ(read_file(work_.file("world.sql")), kDump);
    ::unlink(work_.file(kAsset).c_str());
    ::unlink(work_.file("world.sql").c_str());
  }
}

// A download cut in the middle of the dump entry, or well after it (in an entry that follows),
// ends with the download's error and leaves the partial archive alone, whatever the stream had
// unpacked by then.
TEST_F(NetworkEndToEnd, CutDownloadLeavesOnlyThePartialArchive) {
  {
    ScopedChdir cwd(fixtures_.path());
    std::string big;
    for (int i = 0; i < 20000; ++i) big += kDump;
    write_file("big.sql", big);
    make_zip("big.zip", R"({"entries": [{"name": "world.sql", "src": "big.sql", "method": "stored"},
                                       {"name": "copy.txt", "src": "big.sql", "method": "stored"}]})");
  }
  const size_t size = read_file(fixtures_.file("big.zip")).size();
  for (const size_t cut : {size_t{600000}, size - 30}) {
    SCOPED_TRACE(cut);
    json r = routes("big.zip");
    // A pause before the cut lets the stream finish what it has.
    r["/asset/db.zip"]["cut_after"] = {cut, 0.5};
    TestServer proxy(r, TestServer::Mode::kProxy);
    const auto result = run(proxy, {});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind(std::string(kLookupLine) + "Downloading " + kAsset +
                                   "...\nError: error reading a body from connection",
                               0),
              0u)
        << result.err;
    EXPECT_EQ(list_dir(work_.path()), std::vector<std::string>{kAsset});
    EXPECT_EQ(read_file(work_.file(kAsset)).size(), cut);
    ::unlink(work_.file(kAsset).c_str());
  }
}

// Two runs started together in one directory share the names of their working files: one
// writes its document, the other stops at once, before it touches anything, saying why.
TEST_F(NetworkEndToEnd, TwoRunsInOneDirectory) {
  json r = routes("db.zip");
  // Served over about a second, so that the two runs overlap.
  r["/asset/db.zip"]["rate"] = read_file(fixtures_.file("db.zip")).size();
  TestServer proxy(r, TestServer::Mode::kProxy);
  ProcessResult results[2];
  {
    std::thread first([&] { results[0] = run(proxy, {"-o", "-"}); });
    std::thread second([&] { results[1] = run(proxy, {"-o", "-"}); });
    first.join();
    second.join();
  }
  const int winner = results[0].status == 0 ? 0 : 1;
  const ProcessResult& won = results[winner];
  const ProcessResult& lost = results[1 - winner];
  EXPECT_EQ(won.status, 0) << won.err;
  EXPECT_EQ(won.out, kJson);
  EXPECT_EQ(lost.status, 1);
  EXPECT_EQ(lost.out, "");
  EXPECT_EQ(lost.err,
            "Error: the working files in " + work_.path() + " are in use by another run\n");
  EXPECT_TRUE(list_dir(work_.path()).empty());
}

// While the directory is held, the roads that write working files there stop before their
// first line; reading a local SQL file writes none, and goes on.
TEST_F(NetworkEndToEnd, AHeldDirectoryStopsTheRoadsThatWriteWorkingFiles) {
  const int held = ::open(work_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const std::string in_use =
      "Error: the working files in " + work_.path() + " are in use by another run\n";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-o", "-"}, 1, in_use},
      {{"-i", fixtures_.file("db.zip"), "-o", "-"}, 1, in_use},
      {{"-i", fixtures_.file("dump.sql"), "-o", "-"},
       0,
       "Parsing SQL file: " + fixtures_.file("dump.sql") +
           "\nWriting 1 creatures (filtered out 0 with no resists or all 1.0)\n" + kDone},
  };
  TestServer proxy(routes("db.zip"), TestServer::Mode::kProxy);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() > 2 ? c.args[1] : "download");
    const auto r = run(proxy, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(list_dir(work_.path()).empty());
  }
  EXPECT_TRUE(proxy.requests().empty()) << "stopped before the lookup";
  ::close(held);
}

// A name from the server reaches the console escaped: a terminal must not take it for commands.
TEST_F(NetworkEndToEnd, ControlCharactersInTheAssetNameAreShownEscaped) {
  TestServer proxy(routes("db.zip", {{"name", "w\x1B[2J\x1B]0;owned\x07.zip"}}),
                   TestServer::Mode::kProxy);
  const auto r = run(proxy, {"-o", "-"});
  EXPECT_EQ(
      r.err.rfind(std::string(kLookupLine) + "Downloading w\\x1b[2J\\x1b]0;owned\\x07.zip...\n", 0),
      0u)
      << r.err;
  for (size_t i = 0; i < r.err.size(); ++i) {
    const auto c = static_cast<unsigned char>(r.err[i]);
    const bool c1 = c == 0xC2 && i + 1 < r.err.size() &&
                    static_cast<unsigned char>(r.err[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(r.err[i + 1]) < 0xA0;
    EXPECT_FALSE((c < 0x20 && c != '\n') || c == 0x7F || c1) << "at " << i << " of " << r.err;
  }
}

// The download address and every redirect must be https: an http one ends the run with its
// address named, password masked, and nothing goes out in clear text, even where a proxy for
// http is set.
TEST_F(NetworkEndToEnd, PlainHttpIsRefused) {
  const std::string release = std::string("https://github.com") + kRelease;
  const std::string plain = "http://objects.githubusercontent.com/asset/db.zip";
  const struct {
    const char* name;
    std::string download_url;
    std::string redirect;
    std::string error;
  } cases[] = {
      {"an http download address", std::string("http://u:pw@github.com") + kRelease,
       "https://objects.githubusercontent.com/asset/db.zip",
       std::string("error sending request for url (http://u:[redacted]@github.com") + kRelease +
           ")\n\nCaused by:\n    only https addresses are allowed"},
      {"a redirect to http", release, plain,
       "error sending request for url (" + release +
           ")\n\nCaused by:\n    refusing the redirect to " + plain +
           ": only https addresses are allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json r = routes("db.zip", {{"browser_download_url", c.download_url}});
    r[kRelease]["redirect"] = c.redirect;
    TestServer proxy(r, TestServer::Mode::kProxy);
    TempDir dir;
    ProcessOptions options = in_dir(dir.path());
    options.unset_env = network_variables();
    options.env = {{"HTTPS_PROXY", proxy.url()},
                   {"HTTP_PROXY", proxy.url()},
                   {"SSL_CERT_FILE", test_certs().ca_cert}};
    const auto result = run_korvane({"-o", "-"}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              std::string(kLookupLine) + "Downloading " + kAsset + "...\nError: " + c.error + "\n");
    EXPECT_TRUE(list_dir(dir.path()).empty());
    for (const auto& request : proxy.requests()) {
      EXPECT_FALSE(request.contains("url")) << "sent in clear text: " << request.dump();
    }
  }
}

// The release answer is read up to 16 MiB, so that a server that never stops cannot fill the
// memory.
TEST_F(NetworkEndToEnd, AReleaseAnswerPastTheLimitEndsTheRun) {
  json r = routes("db.zip");
  r[kLatest] = {{"body_size", (16 << 20) + 1}};
  TestServer proxy(r, TestServer::Mode::kProxy);
  const auto result = run(proxy, {"-o", "-"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, std::string(kLookupLine) +
                            "Error: error reading a body from connection (https://api.github.com" +
                            kLatest + ")\n\nCaused by:\n    the answer is larger than 16 MiB\n");
  EXPECT_TRUE(list_dir(work_.path()).empty());
}

// A body longer than the release publishes stops the download as soon as it passes that size:
// no byte past it reaches the disk.
TEST_F(NetworkEndToEnd, ADownloadStopsWhereItPassesThePublishedSize) {
  constexpr size_t kPublished = 100000;
  json r = routes("db.zip", {{"size", kPublished}});
  r["/asset/db.zip"] = {{"body_size", 8 << 20}};
  TestServer proxy(r, TestServer::Mode::kProxy);
  const auto result = run(proxy, {"-o", "-"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            std::string(kLookupLine) + "Downloading " + kAsset + "...\nError: " + kAsset +
                " does not match the release: 100000 bytes expected, more " + "received\n");
  EXPECT_EQ(list_dir(work_.path()), std::vector<std::string>{kAsset});
  EXPECT_LE(read_file(work_.file(kAsset)).size(), kPublished);
}

}  // namespace
}  // namespace korvane::testing
