#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/shared_library.h"

namespace korvane {

struct HttpSettings {
  // Sending a request and receiving the head of its final response, redirects included.
  std::chrono::milliseconds head_timeout{30000};
  // Each wait for body data (for a whole-body read, the wait for all of it). The time that the
  // handlers of get_stream take, a consumer holding the download back included, is no wait.
  std::chrono::milliseconds body_timeout{30000};
  // The longest body that get_text reads: a server that never stops must not fill the memory.
  size_t max_text_size = size_t{16} << 20;
};

// The one blocking HTTPS client of a run: user agent "quarrybell-tools", the default
// "Accept: */*" and no other headers, certificates verified against the system roots (or
// SSL_CERT_FILE / SSL_CERT_DIR), proxies from the environment, up to 10 redirects, no
// response decompression. Only https is spoken: a request for another scheme, or a redirect
// to one, fails with an error that names the address. Not copyable; not for use from several
// threads.
class HttpClient {
 public:
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GETs `url` and returns the whole body of the final response, whatever its status. A body
  // longer than the settings' max_text_size fails as soon as it passes it.
  Result<std::string> get_text(const std::string& url);

  // GETs `url` and streams the body of the final response. `on_head` runs once, with the
  // declared body length (if the response has one), before any body data; `on_data` runs for
  // each piece of at most 8192 bytes. An error from either ends the transfer and is returned.
  using HeadHandler = std::function<Status(std::optional<uint64_t> declared_length)>;
  using DataHandler = std::function<Status(std::string_view piece)>;
  Status get_stream(const std::string& url, const HeadHandler& on_head, const DataHandler& on_data);

 private:
  friend Result<HttpClient> build_http_client(const HttpSettings& settings);
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// `text` with every password in it masked as "user:[redacted]@", the user name kept: in an
// address of any scheme ("scheme://user:password@host"), and wherever the user and password of
// one of `proxies` stand before an "@", whatever the text around them. `proxies` are proxy
// settings as the environment gives them, with a scheme or without one. The client makes
// every message and log line of its own through this.
std::string mask_credentials(std::string_view text, const std::vector<std::string>& proxies);

// Builds the client; fails with the client library's error, or when libcurl is not installed
// with an error that says so (see curl_library).
Result<HttpClient> build_http_client(const HttpSettings& settings = {});

// libcurl, which the client loads when the first one is built: the names it is looked for by.
const RuntimeLibrary& curl_library();

}  // namespace korvane
