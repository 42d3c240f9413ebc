#include "acquire/http_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "https_fixture.h"

namespace korvane {
namespace {

using namespace korvane::testing;
using nlohmann::json;

constexpr HttpSettings kShortWaits{std::chrono::milliseconds(1500),
                                   std::chrono::milliseconds(1500)};

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { use_test_ca(); }

  HttpClient client(HttpSettings settings = {}) {
    auto built = build_http_client(settings);
    EXPECT_TRUE(built.ok());
    return std::move(built).value();
  }

  // Streams `url`, recording the declared length and the pieces.
  Status stream(HttpClient& c, const std::string& url) {
    return c.get_stream(
        url,
        [&](std::optional<uint64_t> length) {
          declared_ = length;
          return Status();
        },
        [&](std::string_view piece) {
          largest_piece_ = std::max(largest_piece_, piece.size());
          body_ += piece;
          return Status();
        });
  }

  std::optional<uint64_t> declared_ = 12345;
  size_t largest_piece_ = 0;
  std::string body_;
};

TEST(MaskCredentials, PasswordsOfAddressesAndOfProxySettings) {
  // As the proxy variables may hold them: with a scheme or without, a password with a space,
  // quotes or an "@" in it, a user without a password.
  const std::vector<std::string> proxies = {"http://alice:S3cret PW@127.0.0.1:9",
                                            "bob:p@ss 'w\"d@proxy:3128", "carol@proxy:8080"};
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"", ""},
      {"Unsupported proxy syntax in 'http://alice:S3cret PW@127.0.0.1:9'",
       "Unsupported proxy syntax in 'http://alice:[redacted]@127.0.0.1:9'"},
      {"Uses proxy env variable HTTPS_PROXY == 'bob:p@ss 'w\"d@proxy:3128'",
       "Uses proxy env variable HTTPS_PROXY == 'bob:[redacted]@proxy:3128'"},
      {"alice:S3cret PW@a, alice:S3cret PW@b", "alice:[redacted]@a, alice:[redacted]@b"},
      {"error sending request for url (https://u:pw@host/x)",
       "error sending request for url (https://u:[redacted]@host/x)"},
      {"socks5h://u:pw@h:1080 and HTTP://v:pw2@h/",
       "socks5h://u:[redacted]@h:1080 and "
       "HTTP://v:[redacted]@h/"},
      // Nothing to mask: a user alone, an "@" past the host, a colon in a path.
      {"carol@proxy:8080 https://h/a:b@c https://h:443/?q=a:b@c mailto:x:y@z",
       "carol@proxy:8080 https://h/a:b@c https://h:443/?q=a:b@c mailto:x:y@z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mask_credentials(c.text, proxies), c.shown);
    EXPECT_EQ(mask_credentials(c.shown, proxies), c.shown) << "masked twice";
  }
}

TEST_F(HttpClientTest, StreamsDeclaredLengthsInSmallPieces) {
  TestServer server(json{{"/big", {{"body_size", 300000}}},
                         {"/chunked", {{"body", "abc"}, {"chunked", true}}},
                         {"/empty", {{"body", ""}}}});
  HttpClient c = client();
  ASSERT_TRUE(stream(c, server.url() + "/big").ok());
  EXPECT_EQ(declared_, 300000u);
  EXPECT_EQ(body_.size(), 300000u);
  EXPECT_EQ(largest_piece_, 8192u);

  body_.clear();
  ASSERT_TRUE(stream(c, server.url() + "/chunked").ok());
  EXPECT_EQ(declared_, std::nullopt);
  EXPECT_EQ(body_, "abc");

  ASSERT_TRUE(stream(c, server.url() + "/empty").ok());
  EXPECT_EQ(declared_, 0u) << "the head is delivered even without a body";
}

TEST_F(HttpClientTest, ABodyReadWholeIsBounded) {
  TestServer server(json{{"/fits", {{"body_size", 100000}}},
                         {"/over", {{"body_size", 100001}}},
                         {"/endless", {{"endless", true}}}});
  HttpSettings settings;
  settings.max_text_size = 100000;
  HttpClient c = client(settings);
  struct Case {
    std::string path;
    std::string report;  // empty: the body arrives
  };
  const Case cases[] = {
      {"/fits", ""},
      {"/over", "/over)\n\nCaused by:\n    the answer is larger than 100000 bytes\n"},
      {"/endless", "/endless)\n\nCaused by:\n    the answer is larger than 100000 bytes\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    auto text = c.get_text(server.url() + k.path);
    if (k.report.empty()) {
      ASSERT_TRUE(text.ok()) << text.error().report();
      EXPECT_EQ(text->size(), 100000u);
    } else {
      ASSERT_FALSE(text.ok());
      EXPECT_EQ(text.error().report(),
                "Error: error reading a body from connection (" + server.url() + k.report);
    }
  }
  // A streamed body is the consumer's to bound.
  ASSERT_TRUE(stream(c, server.url() + "/over").ok());
  EXPECT_EQ(body_.size(), 100001u);
}

TEST_F(HttpClientTest, TenRedirectsAreFollowedAndElevenAreNot) {
  json routes = {{"/file", {{"body", "data"}}}};
  for (int i = 1; i <= 11; ++i) {
    routes["/r" + std::to_string(i)] = {
        {"redirect", i == 1 ? "/file" : "/r" + std::to_string(i - 1)}};
  }
  TestServer server(routes);
  HttpClient c = client();
  auto ten = c.get_text(server.url() + "/r10");
  ASSERT_TRUE(ten.ok()) << ten.error().report();
  EXPECT_EQ(*ten, "data");
  auto eleven = c.get_text(server.url() + "/r11");
  ASSERT_FALSE(eleven.ok());
  EXPECT_EQ(eleven.error().report(), "Error: error sending request for url (" + server.url() +
                                         "/r11)\n\nCaused by:\n"
                                         "    0: Number of redirects hit maximum amount\n"
                                         "    1: Maximum (10) redirects followed\n");
}

TEST_F(HttpClientTest, CertificatesAreVerified) {
  TestServer rogue(json{{"/x", {{"body", "{}"}}}}, TestServer::Mode::kOrigin,
                   TestServer::Cert::kRogue);
  HttpClient c = client();
  auto text = c.get_text(rogue.url() + "/x");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().report(), "Error: error sending request for url (" + rogue.url() +
                                       "/x)\n\nCaused by:\n"
                                       "    0: SSL peer certificate or SSH remote key was not OK\n"
                                       "    1: SSL certificate problem: self-signed certificate\n");
}

TEST_F(HttpClientTest, WaitsAreBounded) {
  TestServer server(json{{"/head", {{"body", "{}"}, {"stall_before_head", 5}}},
                         {"/slow", {{"body_size", 2500}, {"trickle", {500, 0.5}}}}});
  HttpClient c = client(kShortWaits);
  const auto start = std::chrono::steady_clock::now();
  auto head = c.get_text(server.url() + "/head");
  ASSERT_FALSE(head.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(head.error().report(), "Error: error sending request for url (" + server.url() +
                                       "/head)\n\nCaused by:\n    0: operation timed out\n"
                                       "    1: no response head within 1.5 s\n");

  // A body that comes every half second takes 2.5 s in all: each wait of a stream is short
  // enough, but reading a whole answer counts as one wait.
  ASSERT_TRUE(stream(c, server.url() + "/slow").ok());
  EXPECT_EQ(body_.size(), 2500u);
  auto body = c.get_text(server.url() + "/slow");
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().report(), "Error: error reading a body from connection (" + server.url() +
                                       "/slow)\n\nCaused by:\n    0: operation timed out\n"
                                       "    1: no body data within 1.5 s\n");
}

TEST_F(HttpClientTest, TimeTheConsumerHoldsTheBodyBackIsNotAWait) {
  // The consumer holds the download back for 4 s on the first piece, twice the 2 s wait, as a
  // slow disk or a full channel would. Both servers send 500 bytes and pause: the first for
  // 5 s, so that the client waits 1 s for the rest once the consumer lets it go on; the second
  // for 9 s, which leaves the client waiting longer than it may.
  TestServer server(json{{"/prompt", {{"body_size", 2500}, {"stall_after", {500, 5}}}},
                         {"/silent", {{"body_size", 2500}, {"stall_after", {500, 9}}}}});
  struct Case {
    std::string path;
    size_t received;
    std::string error;  // empty: the whole body arrives
  };
  const Case cases[] = {
      {"/prompt", 2500, ""},
      {"/silent", 500,
       "Error: error reading a body from connection (" + server.url() +
           "/silent)\n\nCaused by:\n    0: operation timed out\n"
           "    1: no body data within 2 s\n"},
  };
  HttpClient c = client({std::chrono::milliseconds(1500), std::chrono::milliseconds(2000)});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    size_t received = 0;
    Status s = c.get_stream(
        server.url() + k.path, [](std::optional<uint64_t>) { return Status(); },
        [&](std::string_view piece) {
          if (received == 0) std::this_thread::sleep_for(std::chrono::seconds(4));
          received += piece.size();
          return Status();
        });
    if (k.error.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().report();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().report(), k.error);
    }
    EXPECT_EQ(received, k.received);
  }
}

// Plain http is never spoken: neither for an address given nor for a redirect, each named in
// the error with its password masked. So a proxy for http (HTTP_PROXY) never gets a request.
TEST_F(HttpClientTest, OnlyHttpsIsFetchedOrFollowed) {
  TestServer proxy(json{{"/file", {{"body", "in clear text"}}}}, TestServer::Mode::kProxy);
  TestServer server(json{{"/file", {{"body", "data"}}},
                         {"/to-https", {{"redirect", "/file"}}},
                         {"/to-http", {{"redirect", "http://127.0.0.1:9/file"}}},
                         {"/to-http-with-user", {{"redirect", "HTTP://u:pw@127.0.0.1:9/file"}}}});
  ::setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  HttpClient c = client();
  const std::string request = "Error: error sending request for url (";
  const std::string refused = ")\n\nCaused by:\n    only https addresses are allowed\n";
  struct Case {
    std::string url;
    std::string report;  // empty: the body arrives
  };
  const Case cases[] = {
      {server.url() + "/to-https", ""},
      {"http://127.0.0.1:9/file", request + "http://127.0.0.1:9/file" + refused},
      {"ftp://u:pw@127.0.0.1:9/file", request + "ftp://u:[redacted]@127.0.0.1:9/file" + refused},
      {server.url() + "/to-http",
       request + server.url() +
           "/to-http)\n\nCaused by:\n    refusing the redirect to http://127.0.0.1:9/file: only "
           "https addresses are allowed\n"},
      {server.url() + "/to-http-with-user",
       request + server.url() +
           "/to-http-with-user)\n\nCaused by:\n    refusing the redirect to "
           "HTTP://u:[redacted]@127.0.0.1:9/file: only https addresses are allowed\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.url);
    auto text = c.get_text(k.url);
    if (k.report.empty()) {
      ASSERT_TRUE(text.ok()) << text.error().report();
      EXPECT_EQ(*text, "data");
    } else {
      ASSERT_FALSE(text.ok()) << *text;
      EXPECT_EQ(text.error().report(), k.report);
    }
  }
  EXPECT_TRUE(proxy.requests().empty());
}

// libcurl is looked for by the names that common distributions give it; when none of them is
// installed, the road that needs it says so and names the way out.
TEST(HttpClient, LooksForLibcurlByItsCommonNames) {
  EXPECT_EQ(curl_library().sonames,
            (std::vector<std::string>{"libcurl.so.4", "libcurl-gnutls.so.4"}));
  RuntimeLibrary absent = curl_library();
  absent.sonames = {"libkorvane-absent.so.0"};
  const auto found =
      SharedLibrary::load_first(absent, [](const SharedLibrary&) -> Status { return {}; });
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().message(),
            "downloading needs libcurl (libkorvane-absent.so.0), which is not installed: "
            "install it, or give --input");
}

}  // namespace
}  // namespace korvane
