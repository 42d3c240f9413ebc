#include "acquire/http_client.h"

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "support/ascii.h"
#include "support/shared_library.h"
#include "support/utf8.h"

namespace korvane {

namespace {

constexpr const char* kUserAgent = "quarrybell-tools";
constexpr long kMaxRedirects = 10;
constexpr size_t kPieceSize = 8192;
constexpr long kReceiveBuffer = 256 * 1024;
// Every request and every redirect: nothing goes over the network in clear text.
constexpr const char* kHttpsOnly = "only https addresses are allowed";
// What stands for a password in every message.
constexpr const char* kMask = ":[redacted]";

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

// The proxy variables that libcurl reads, whose values it may repeat in its messages.
constexpr const char* kProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "all_proxy",
                                           "ALL_PROXY",   "http_proxy",  "HTTP_PROXY"};

// Replaces each `userinfo` ("user:password") followed by "@" in `text` with the user, ":" and
// the mask.
void mask_userinfo(std::string& text, std::string_view userinfo) {
  const std::string needle = std::string(userinfo) + "@";
  const std::string masked = std::string(userinfo.substr(0, userinfo.find(':'))) + kMask + "@";
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + masked.size())) {
    text.replace(at, needle.size(), masked);
  }
}

// Text of libcurl's or of the server's as a message or a log line shows it: every message of
// the client is made through here, so that no credential and no control character reaches the
// console.
std::string shown_text(std::string_view text, const std::vector<std::string>& proxies) {
  return display_form(mask_credentials(text, proxies));
}

// libcurl's diagnostics go to the logger at debug level. Credentials never do: a proxy
// password would otherwise show up in the proxy setting that libcurl quotes and in the
// Proxy-Authorization header. `user` is the client's list of proxy settings.
int log_curl_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type != CURLINFO_TEXT && type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT) {
    return 0;
  }
  const auto& proxies = *static_cast<const std::vector<std::string>*>(user);
  std::string_view text(data, size);
  const char* prefix = type == CURLINFO_TEXT ? "* " : type == CURLINFO_HEADER_IN ? "< " : "> ";
  // No exception may unwind through libcurl: a line that cannot be logged is left out.
  try {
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
        spdlog::debug("{}{}", prefix, shown_text(line, proxies));
      }
    }
  } catch (const std::exception&) {
  }
  return 0;
}

// Requests and redirects may use https only. libcurl before 7.85 (Ubuntu 22.04 has
// 7.81, RHEL 9 7.76) knows only the bit-mask options, which later releases deprecate: without
// them such a libcurl would follow a redirect to any scheme it was built with.
Status allow_only_https(const Curl& curl, CURL* e) {
  CURLcode code = curl.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  if (code == CURLE_OK) code = curl.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  if (code == CURLE_UNKNOWN_OPTION) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    constexpr long kHttps = CURLPROTO_HTTPS;
    code = curl.easy_setopt(e, CURLOPT_PROTOCOLS, kHttps);
    if (code == CURLE_OK) code = curl.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS, kHttps);
#pragma GCC diagnostic pop
  }
  if (code != CURLE_OK) return Error("cannot set up the HTTP client", {curl.easy_strerror(code)});
  return {};
}

}  // namespace

std::string mask_credentials(std::string_view text, const std::vector<std::string>& proxies) {
  std::string out(text);
  // A proxy setting's user and password, however libcurl quotes the setting: a password may
  // hold spaces or quotes, and a setting without a scheme is used all the same.
  for (const std::string& proxy : proxies) {
    std::string_view rest = proxy;
    if (const size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
      rest.remove_prefix(scheme + 3);
    }
    const size_t at = rest.rfind('@');
    if (at == std::string_view::npos) continue;
    const std::string_view userinfo = rest.substr(0, at);
    if (userinfo.find(':') != std::string_view::npos) mask_userinfo(out, userinfo);
  }
  // Any other address with a password in it, such as one the server gave.
  std::string masked;
  size_t from = 0;
  for (size_t scheme = out.find("://"); scheme != std::string::npos;
       scheme = out.find("://", scheme + 3)) {
    const size_t user = scheme + 3;
    const size_t end = out.find_first_of("@/?# \t'\"", user);
    if (end == std::string::npos || out[end] != '@') continue;
    const size_t colon = out.find(':', user);
    if (colon == std::string::npos || colon > end) continue;
    masked.append(out, from, colon - from);
    masked += kMask;
    from = end;
  }
  masked.append(out, from);
  return masked;
}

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
  std::vector<std::string> proxies;  // the proxy variables' values when the client was built
  char error_buffer[CURL_ERROR_SIZE] = {};

  std::string shown(std::string_view text) const { return shown_text(text, proxies); }

  // The state of the transfer under way.
  using Clock = std::chrono::steady_clock;
  Clock::time_point started;
  Clock::time_point last_data;
  bool whole_body = false;  // the body timeout covers the whole body, not each wait
  bool head_done = false;   // the final response's head has been received
  // The Location header of the response being received, if it has one.
  std::optional<std::string> location;
  bool head_delivered = false;
  std::optional<std::string> timed_out;  // which wait ran out
  bool too_long = false;                 // the body read whole passed max_text_size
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
      self->location.reset();
    } else if (starts_with_ignoring_ascii_case(line, "location:")) {
      std::string_view value = line.substr(line.find(':') + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' ||
                                value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
      }
      // No exception may unwind through libcurl: a failed copy ends the transfer.
      try {
        self->location.emplace(value);
      } catch (const std::exception& e) {
        self->handler_error = Error(e.what());
        return 0;
      }
    } else if (line == "\r\n" || line == "\n") {
      long status = 0;
      self->curl.easy_getinfo(self->easy.get(), CURLINFO_RESPONSE_CODE, &status);
      // An interim or redirecting response is not the head that ends the first wait.
      if (status >= 200 && !(is_redirect_status(status) && self->location)) {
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
    if (text != nullptr) {
      if (n > settings.max_text_size - text->size()) {
        too_long = true;
        return 0;
      }
      text->append(data, n);
    }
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

  static std::string size_text(size_t bytes) {
    constexpr size_t kMiB = size_t{1} << 20;
    if (bytes != 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
  }

  static std::string seconds(std::chrono::milliseconds ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g s", static_cast<double>(ms.count()) / 1000.0);
    return buf;
  }

  Status perform(const std::string& url) {
    // libcurl would refuse another scheme too, but without saying which address it refused.
    if (!starts_with_ignoring_ascii_case(url, "https://")) {
      return Error("error sending request for url (" + shown(url) + ")", {kHttpsOnly});
    }
    started = last_data = Clock::now();
    head_done = head_delivered = false;
    location.reset();
    timed_out.reset();
    too_long = false;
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
      const std::string about = what + shown(url) + ")";
      if (timed_out) return Error(about, {"operation timed out", *timed_out});
      if (too_long)
        return Error(about, {"the answer is larger than " + size_text(settings.max_text_size)});
      if (code == CURLE_UNSUPPORTED_PROTOCOL && location) {
        return Error(about, {"refusing the redirect to " + shown(*location) + ": " + kHttpsOnly});
      }
      const char* summary = curl.easy_strerror(code);
      std::vector<std::string> causes = {shown(summary)};
      if (error_buffer[0] != '\0' && std::strcmp(summary, error_buffer) != 0) {
        causes.push_back(shown(error_buffer));
      }
      return Error(about, std::move(causes));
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

  auto impl = std::make_unique<HttpClient::Impl>(curl);
  impl->settings = settings;
  for (const char* name : kProxyVariables) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      impl->proxies.emplace_back(value);
    }
  }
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
  if (Status s = allow_only_https(curl, e); !s) return std::move(s).error();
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
    curl.easy_setopt(e, CURLOPT_DEBUGDATA, &self->proxies);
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
