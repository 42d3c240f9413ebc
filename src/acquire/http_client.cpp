#include "acquire/http_client.h"

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "support/ascii.h"
#include "support/shared_library.h"

namespace korvane {

namespace {

constexpr const char* kUserAgent = "quarrybell-tools";
constexpr long kMaxRedirects = 10;
constexpr size_t kPieceSize = 8192;
constexpr long kReceiveBuffer = 256 * 1024;

// libcurl, loaded when the first client is built (see SharedLibrary): the functions used
// here, with the types its header declares.
#define KORVANE_CURL_FUNCTIONS(X)      \
  X(global_init, curl_global_init)     \
  X(easy_init, curl_easy_init)         \
  X(easy_setopt, curl_easy_setopt)     \
  X(easy_perform, curl_easy_perform)   \
  X(easy_getinfo, curl_easy_getinfo)   \
  X(easy_strerror, curl_easy_strerror) \
  X(easy_cleanup, curl_easy_cleanup)
KORVANE_FUNCTION_TABLE(Curl, KORVANE_CURL_FUNCTIONS);
#undef KORVANE_CURL_FUNCTIONS

Result<const Curl*> load_curl() { return SharedLibrary::load_table<Curl>(curl_library()); }

struct EasyDeleter {
  void operator()(CURL* easy) const { cleanup(easy); }
  decltype(&::curl_easy_cleanup) cleanup;
};

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Masks the password of every "scheme://user:password@" in a diagnostic line.
std::string redact_credentials(std::string_view line) {
  std::string out;
  size_t from = 0;
  for (size_t scheme = line.find("://"); scheme != std::string_view::npos;
       scheme = line.find("://", scheme + 3)) {
    const size_t user = scheme + 3;
    const size_t end = line.find_first_of("@/ '\"", user);
    if (end == std::string_view::npos || line[end] != '@') continue;
    const size_t colon = line.find(':', user);
    if (colon == std::string_view::npos || colon > end) continue;
    out.append(line.substr(from, colon + 1 - from));
    out += "[redacted]";
    from = end;
  }
  out.append(line.substr(from));
  return out;
}

// libcurl's diagnostics go to the logger at debug level. Credentials never do: a proxy
// password in HTTPS_PROXY would otherwise show up in the proxy address and in the
// Proxy-Authorization header.
int log_curl_debug(CURL*, curl_infotype type, char* data, size_t size, void*) {
  if (type != CURLINFO_TEXT && type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT) {
    return 0;
  }
  std::string_view text(data, size);
  const char* prefix = type == CURLINFO_TEXT ? "* " : type == CURLINFO_HEADER_IN ? "< " : "> ";
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    while (!line.empty() && (line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (starts_with_ignoring_ascii_case(line, "authorization:") ||
        starts_with_ignoring_ascii_case(line, "proxy-authorization:")) {
      line = line.substr(0, line.find(':') + 1);
      spdlog::debug("{}{} [redacted]", prefix, line);
    } else {
      spdlog::debug("{}{}", prefix, redact_credentials(line));
    }
  }
  return 0;
}

// Requests and redirects may use http and https only. libcurl before 7.85 (Ubuntu 22.04 has
// 7.81, RHEL 9 7.76) knows only the bit-mask options, which later releases deprecate: without
// them such a libcurl would follow a redirect to any scheme it was built with.
Status allow_only_http(const Curl& curl, CURL* e) {
  CURLcode code = curl.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  if (code == CURLE_OK) code = curl.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (code == CURLE_UNKNOWN_OPTION) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    constexpr long kHttpAndHttps = CURLPROTO_HTTP | CURLPROTO_HTTPS;
    code = curl.easy_setopt(e, CURLOPT_PROTOCOLS, kHttpAndHttps);
    if (code == CURLE_OK) code = curl.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS, kHttpAndHttps);
#pragma GCC diagnostic pop
  }
  if (code != CURLE_OK) return Error("cannot set up the HTTP client", {curl.easy_strerror(code)});
  return {};
}

}  // namespace

const RuntimeLibrary& curl_library() {
  // Debian and Ubuntu also ship libcurl built on GnuTLS under a name of its own, with the
  // same functions; some systems have only that one.
  static const RuntimeLibrary library{
      "libcurl", {"libcurl.so.4", "libcurl-gnutls.so.4"}, "downloading", "give --input"};
  return library;
}

struct HttpClient::Impl {
  explicit Impl(const Curl& api) : curl(api), easy(nullptr, EasyDeleter{api.easy_cleanup}) {}

  const Curl& curl;
  std::unique_ptr<CURL, EasyDeleter> easy;
  HttpSettings settings;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // The state of the transfer under way.
  using Clock = std::chrono::steady_clock;
  Clock::time_point started;
  Clock::time_point last_data;
  bool whole_body = false;     // the body timeout covers the whole body, not each wait
  bool head_done = false;      // the final response's head has been received
  bool location_seen = false;  // the response being received has a Location header
  bool head_delivered = false;
  std::optional<std::string> timed_out;  // which wait ran out
  std::optional<Error> handler_error;
  const HeadHandler* on_head = nullptr;
  const DataHandler* on_data = nullptr;
  std::string* text = nullptr;

  std::optional<uint64_t> declared_length() {
    curl_off_t length = -1;
    curl.easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length < 0) return std::nullopt;
    return static_cast<uint64_t>(length);
  }

  bool deliver_head() {
    if (head_delivered) return true;
    head_delivered = true;
    head_done = true;
    if (on_head != nullptr) {
      Status s = (*on_head)(declared_length());
      if (!s) {
        handler_error = std::move(s).error();
        return false;
      }
    }
    // The body wait starts once the handler is done: the time it takes is ours, not the
    // server's.
    last_data = Clock::now();
    return true;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const std::string_view line(data, size * count);
    if (starts_with_ignoring_ascii_case(line, "http/")) {
      self->location_seen = false;
    } else if (starts_with_ignoring_ascii_case(line, "location:")) {
      self->location_seen = true;
    } else if (line == "\r\n" || line == "\n") {
      long status = 0;
      self->curl.easy_getinfo(self->easy.get(), CURLINFO_RESPONSE_CODE, &status);
      // An interim or redirecting response is not the head that ends the first wait.
      if (status >= 200 && !(is_redirect_status(status) && self->location_seen)) {
        self->head_done = true;
        self->last_data = Clock::now();
      }
    }
    return size * count;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    // No exception may unwind through libcurl: one that escapes a handler ends the transfer.
    try {
      return self->take_body(data, size * count);
    } catch (const std::exception& e) {
      self->handler_error = Error(e.what());
      return 0;
    }
  }

  size_t take_body(const char* data, size_t n) {
    if (!deliver_head()) return 0;
    if (text != nullptr) text->append(data, n);
    if (on_data != nullptr) {
      // libcurl receives in large blocks; the handler gets them in pieces of kPieceSize.
      for (size_t at = 0; at < n; at += kPieceSize) {
        Status s = (*on_data)(std::string_view(data + at, std::min<size_t>(kPieceSize, n - at)));
        if (!s) {
          handler_error = std::move(s).error();
          return 0;
        }
      }
    }
    // Stamped after the handler, which may block while the consumer makes room: only the
    // time spent waiting for the network counts towards the body time-out.
    if (!whole_body) last_data = Clock::now();
    return n;
  }

  // Called by libcurl about once a second, and on every piece of data: enforces the waits.
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Impl*>(user);
    const auto now = Clock::now();
    if (!self->head_done && now - self->started > self->settings.head_timeout) {
      self->timed_out = "no response head within " + seconds(self->settings.head_timeout);
    } else if (self->head_done && now - self->last_data > self->settings.body_timeout) {
      self->timed_out = "no body data within " + seconds(self->settings.body_timeout);
    }
    return self->timed_out ? 1 : 0;
  }

  static std::string seconds(std::chrono::milliseconds ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g s", static_cast<double>(ms.count()) / 1000.0);
    return buf;
  }

  Status perform(const std::string& url) {
    started = last_data = Clock::now();
    head_done = location_seen = head_delivered = false;
    timed_out.reset();
    handler_error.reset();
    error_buffer[0] = '\0';
    CURL* e = easy.get();
    curl.easy_setopt(e, CURLOPT_URL, url.c_str());
    curl.easy_setopt(e, CURLOPT_HTTPGET, 1L);
    const CURLcode code = curl.easy_perform(e);
    if (handler_error) return std::move(*handler_error);
    if (code != CURLE_OK) {
      const std::string what =
          head_done ? "error reading a body from connection (" : "error sending request for url (";
      if (timed_out) return Error(what + url + ")", {"operation timed out", *timed_out});
      std::vector<std::string> causes = {curl.easy_strerror(code)};
      if (error_buffer[0] != '\0' && causes.front() != error_buffer) {
        causes.emplace_back(error_buffer);
      }
      return Error(what + url + ")", std::move(causes));
    }
    if (!deliver_head()) return std::move(*handler_error);
    return {};
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

Result<HttpClient> build_http_client(const HttpSettings& settings) {
  const auto loaded = load_curl();
  if (!loaded) return loaded.error();
  const Curl& curl = *loaded.value();
  static const CURLcode global = curl.global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) {
    return Error("cannot set up the HTTP client", {curl.easy_strerror(global)});
  }

  // libcurl ignores an upper-case HTTP_PROXY on purpose: in a CGI program it is the client's
  // "Proxy:" header. Honour it like the other proxy variables except there (REQUEST_METHOD is
  // set only for CGI programs).
  const char* upper = std::getenv("HTTP_PROXY");
  if (upper != nullptr && *upper != '\0' && std::getenv("http_proxy") == nullptr &&
      std::getenv("REQUEST_METHOD") == nullptr) {
    ::setenv("http_proxy", upper, 0);
  }

  auto impl = std::make_unique<HttpClient::Impl>(curl);
  impl->settings = settings;
  impl->easy.reset(curl.easy_init());
  if (!impl->easy) return Error("cannot set up the HTTP client", {"curl_easy_init failed"});
  CURL* e = impl->easy.get();
  HttpClient::Impl* self = impl.get();
  curl.easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
  curl.easy_setopt(e, CURLOPT_ERRORBUFFER, self->error_buffer);
  curl.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl.easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  if (Status s = allow_only_http(curl, e); !s) return std::move(s).error();
  curl.easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl.easy_setopt(e, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl.easy_setopt(e, CURLOPT_CAPATH, dir);
  }
  curl.easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl.easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpClient::Impl::on_header);
  curl.easy_setopt(e, CURLOPT_HEADERDATA, self);
  curl.easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpClient::Impl::on_body);
  curl.easy_setopt(e, CURLOPT_WRITEDATA, self);
  curl.easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl.easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &HttpClient::Impl::on_progress);
  curl.easy_setopt(e, CURLOPT_XFERINFODATA, self);
  if (spdlog::should_log(spdlog::level::debug)) {
    curl.easy_setopt(e, CURLOPT_VERBOSE, 1L);
    curl.easy_setopt(e, CURLOPT_DEBUGFUNCTION, &log_curl_debug);
  }
  return HttpClient(std::move(impl));
}

Result<std::string> HttpClient::get_text(const std::string& url) {
  std::string body;
  impl_->text = &body;
  impl_->whole_body = true;
  impl_->on_head = nullptr;
  impl_->on_data = nullptr;
  Status s = impl_->perform(url);
  impl_->text = nullptr;
  if (!s) return std::move(s).error();
  return body;
}

Status HttpClient::get_stream(const std::string& url, const HeadHandler& on_head,
                              const DataHandler& on_data) {
  impl_->text = nullptr;
  impl_->whole_body = false;
  impl_->on_head = &on_head;
  impl_->on_data = &on_data;
  Status s = impl_->perform(url);
  impl_->on_head = nullptr;
  impl_->on_data = nullptr;
  return s;
}

}  // namespace korvane
