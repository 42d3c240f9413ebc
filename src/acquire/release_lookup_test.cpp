/*
 * Checks how a release answer becomes a ReleaseAsset, at two levels. The ParseReleaseAnswer tests
 * feed literal JSON text to the parser in tables of cases, with SCOPED_TRACE naming the case that
 * fails. The LookupTest tests send a request through a real client to a TestServer, so that they
 * also cover the path, the headers and the handling of the status code.
 */
#include "acquire/release_lookup.h"

#include <gtest/gtest.h>

#include "https_fixture.h"

namespace korvane {
namespace {

using namespace korvane::testing;
using nlohmann::json;

TEST(ParseReleaseAnswer, TakesTheFirstAssetOnly) {
  struct Case {
    std::string body;
    std::string error;  // empty: success with url "u1" and name "a.zip"
  };
  const Case cases[] = {
      {R"({"assets":[{"browser_download_url":"u1","name":"a.zip"},{"browser_download_url":"u2","name":"b.zip"}]})",
       ""},
      {R"({"assets":[{"browser_download_url":"u1","name":"a.zip","size":"x"}],"other":1})", ""},
      {R"({"assets":[]})", "No download URL found"},
      {R"({"assets":{"0":{"browser_download_url":"u1","name":"a.zip"}}})", "No download URL found"},
      {R"({"assets":["u1"]})", "No download URL found"},
      {R"({"assets":[{"name":"a.zip"}]})", "No download URL found"},
      {R"({"assets":[{"browser_download_url":7,"name":"a.zip"}]})", "No download URL found"},
      {R"({"assets":[{"browser_download_url":null,"name":"a.zip"}]})", "No download URL found"},
      {R"({"assets":[{"browser_download_url":"u1"}]})", "No file name found"},
      {R"({"assets":[{"browser_download_url":"u1","name":3}]})", "No file name found"},
      {R"({"message":"Not Found"})", "No download URL found"},
      {R"([1,2])", "No download URL found"},
      {R"("text")", "No download URL found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto asset = parse_release_answer(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(asset.ok()) << asset.error().message();
      EXPECT_EQ(asset->browser_download_url, "u1");
      EXPECT_EQ(asset->name, "a.zip");
    } else {
      ASSERT_FALSE(asset.ok());
      EXPECT_EQ(asset.error().message(), c.error);
      // A refusal over the shape of the JSON has no cause; only a failure inside the parser adds
      // the exception's text as one.
      EXPECT_TRUE(asset.error().causes().empty());
    }
  }
  // Kept out of the table because this error carries a cause. Only a fragment of the library's
  // text is compared, so the position and wording around it may vary.
  auto html = parse_release_answer("<html>oops</html>");
  ASSERT_FALSE(html.ok());
  EXPECT_EQ(html.error().message(), "error decoding response body");
  ASSERT_EQ(html.error().causes().size(), 1u);
  EXPECT_NE(html.error().causes()[0].find("parse error"), std::string::npos);
}

TEST(ParseReleaseAnswer, TakesTheSizeAndDigestOnlyInTheFormsItKnows) {
  // The digest is only checked for its form here, never against any bytes, so any 64 hex digits
  // would serve.
  const std::string hex = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const std::string upper = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
  struct Case {
    // Starts with a comma, because it is spliced in straight after the "name" member.
    std::string members;  // added to a usable first asset
    std::optional<uint64_t> size;
    std::optional<std::string> sha256;
  };
  // The largest size, 18446744073709551615, still fits uint64_t; one more makes the parser fall
  // back to a double, so the size is left out, as 12.5 is. The digests go wrong one way at a time:
  // 63 digits, 65 digits, and 64 characters ending in "g", which pass the length check and fail
  // only at the last character.
  const Case cases[] = {
      {"", std::nullopt, std::nullopt},
      {R"(,"size":1234,"digest":"sha256:)" + hex + "\"", 1234, hex},
      {R"(,"size":0)", 0, std::nullopt},
      {R"(,"size":18446744073709551615)", UINT64_MAX, std::nullopt},
      {R"(,"digest":"sha256:)" + upper + "\"", std::nullopt, hex},
      {R"(,"size":null,"digest":null)", std::nullopt, std::nullopt},
      {R"(,"size":"1234")", std::nullopt, std::nullopt},
      {R"(,"size":-1)", std::nullopt, std::nullopt},
      {R"(,"size":12.5)", std::nullopt, std::nullopt},
      {R"(,"size":18446744073709551616)", std::nullopt, std::nullopt},
      {R"(,"digest":"sha512:)" + hex + hex + "\"", std::nullopt, std::nullopt},
      {R"(,"digest":"SHA256:)" + hex + "\"", std::nullopt, std::nullopt},
      {R"(,"digest":"sha256:)" + hex.substr(1) + "\"", std::nullopt, std::nullopt},
      {R"(,"digest":"sha256:)" + hex + "0\"", std::nullopt, std::nullopt},
      {R"(,"digest":"sha256:)" + hex.substr(1) + "g\"", std::nullopt, std::nullopt},
      {R"(,"digest":["sha256:)" + hex + "\"]", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    auto asset = parse_release_answer(R"({"assets":[{"browser_download_url":"u1","name":"a.zip")" +
                                      c.members + "}]}");
    ASSERT_TRUE(asset.ok()) << asset.error().message();
    EXPECT_EQ(asset->size, c.size);
    EXPECT_EQ(asset->sha256, c.sha256);
  }
}

TEST(ParseReleaseAnswer, ANumberBeyondTheDoubleRangeIsADecodingError) {
  struct Case {
    std::string body;
    std::string cause;
  };
  // A double ends near 1.8e308, so both numbers make the parser itself throw. In the second case
  // the URL and name are usable, yet the whole answer is refused, because parsing fails before any
  // member is looked at.
  const Case cases[] = {
      {"5E6523", "[json.exception.out_of_range.406] number overflow parsing '5E6523'"},
      {R"({"assets":[{"browser_download_url":"u1","name":"a.zip","size":-1e400}]})",
       "[json.exception.out_of_range.406] number overflow parsing '-1e400'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto asset = parse_release_answer(c.body);
    ASSERT_FALSE(asset.ok());
    EXPECT_EQ(asset.error().message(), "error decoding response body");
    EXPECT_EQ(asset.error().causes(), std::vector<std::string>{c.cause});
  }
}

// Written out in full instead of being built from kReleaseRepository, so a change to that constant
// shows up as a failing test.
const char kPath[] = "/repos/ACEmulator/ACE-World-16PY-Patches/releases/latest";

class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override { use_test_ca(); }
  // Takes the settings by value so that a test can pass its own. The client lives only for this
  // call; the asset holds its own strings and outlives it.
  Result<ReleaseAsset> lookup(const TestServer& server, HttpSettings settings = {}) {
    auto client = build_http_client(settings);
    if (!client) return std::move(client).error();
    return lookup_latest_release(*client, server.url());
  }
};

TEST_F(LookupTest, ReadsAnyStatusAndSendsOnlyTheUserAgent) {
  // Status 404 with a usable body: the lookup must succeed, which shows that the body alone
  // decides.
  TestServer server(json{
      {kPath,
       {{"status", 404},
        {"body", R"({"assets":[{"browser_download_url":"https://x/y.zip","name":"y.zip"}]})"}}}});
  auto asset = lookup(server);
  ASSERT_TRUE(asset.ok()) << asset.error().report();
  EXPECT_EQ(asset->browser_download_url, "https://x/y.zip");
  EXPECT_EQ(asset->name, "y.zip");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], kPath);
  json headers = requests[0]["headers"];
  EXPECT_EQ(headers["User-Agent"], "quarrybell-tools");
  EXPECT_EQ(headers["Accept"], "*/*");
  // With the expected headers taken out, whatever is left was sent unasked, and the failure prints
  // it. Host is dropped without a comparison, as its value follows from the server's address.
  headers.erase("User-Agent");
  headers.erase("Accept");
  headers.erase("Host");
  EXPECT_TRUE(headers.empty()) << headers.dump();
}

TEST_F(LookupTest, ErrorAnswers) {
  TestServer not_found(json::object());  // every path: 404 with a JSON message
  // The JSON message has no "assets", so the error comes from the missing URL and not from the
  // 404.
  auto asset = lookup(not_found);
  ASSERT_FALSE(asset.ok());
  EXPECT_EQ(asset.error().message(), "No download URL found");

  // Here the body is not JSON, so the parser fails first; the status 500 plays no part in the
  // message.
  TestServer broken(
      json{{kPath, {{"status", 500}, {"body", "<html><body>Server Error</body></html>"}}}});
  asset = lookup(broken);
  ASSERT_FALSE(asset.ok());
  EXPECT_EQ(asset.error().message(), "error decoding response body");
}

}  // namespace
}  // namespace korvane
