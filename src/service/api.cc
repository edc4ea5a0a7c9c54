#include "service/api.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "service/transport_policy.h"
#include "service/trusted_roots.h"
#include "support/shared_library.h"
#include "support/tracking_gate.h"

namespace quillbeam::service::api {
namespace {

// An answer bigger than this is not one the service gives; stop reading rather than
// let a broken server fill the memory of the profiled program.
constexpr std::size_t kMaxAnswerBytes = 16 * 1024 * 1024;

// libcurl, opened at the first request (see support/shared_library.h).
struct Curl {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;

  template <class Binder>
  static void bind(Curl& c, Binder& bind) {
    bind(c.global_init, "curl_global_init");
    bind(c.easy_init, "curl_easy_init");
    bind(c.easy_cleanup, "curl_easy_cleanup");
    bind(c.easy_setopt, "curl_easy_setopt");
    bind(c.easy_perform, "curl_easy_perform");
    bind(c.easy_getinfo, "curl_easy_getinfo");
    bind(c.easy_strerror, "curl_easy_strerror");
    bind(c.slist_append, "curl_slist_append");
    bind(c.slist_free_all, "curl_slist_free_all");
  }
};

constinit support::LazyFunctions<Curl> CURL_LIBRARY("libcurl.so.4");
std::once_flag CURL_READY;

Result<const Curl*> ensure_curl() {
  auto curl = CURL_LIBRARY.get();
  if (!curl) return support::fail(curl.error().context("the HTTP client is not available"));
  // curl_global_init is not safe to race with itself, and every call may come from a
  // different thread.
  std::call_once(CURL_READY, [&] { (*curl)->global_init(CURL_GLOBAL_DEFAULT); });
  return curl;
}

// Error texts come from libcurl, the server and the URL the user configured; any of
// them could carry the secret, so every text leaving this file passes through here.
std::string scrub(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 10)) {
    text.replace(at, secret.size(), "[redacted]");
  }
  return text;
}

struct EasyDeleter {
  const Curl* curl;
  void operator()(CURL* handle) const { curl->easy_cleanup(handle); }
};
struct SlistDeleter {
  const Curl* curl;
  void operator()(curl_slist* list) const { curl->slist_free_all(list); }
};

struct Body {
  int fd = -1;
  curl_off_t offset = 0;
  int read_errno = 0;
};

struct Answer {
  std::string bytes;
  bool too_big = false;
};

extern "C" std::size_t collect_answer(char* data, std::size_t size, std::size_t count, void* user) {
  auto* answer = static_cast<Answer*>(user);
  std::size_t n = size * count;
  if (answer->bytes.size() + n > kMaxAnswerBytes) {
    answer->too_big = true;
    return 0;  // makes libcurl abort the transfer
  }
  answer->bytes.append(data, n);
  return n;
}

extern "C" std::size_t read_body(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  for (;;) {
    ssize_t n = ::pread(body->fd, buffer, size * count, body->offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      body->read_errno = errno;
      return CURL_READFUNC_ABORT;
    }
    body->offset += n;
    return static_cast<std::size_t>(n);
  }
}

// libcurl may rewind the body (an authentication round or a redirect it never follows
// here); the body is read by offset, so rewinding is just resetting it.
extern "C" int seek_body(void* user, curl_off_t offset, int origin) {
  auto* body = static_cast<Body*>(user);
  if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  body->offset = offset;
  return CURL_SEEKFUNC_OK;
}

struct Request {
  std::string url;
  std::string_view key;
  std::string_view secret;
  std::chrono::milliseconds request_timeout;
  const HttpSettings* settings;
  Body* body = nullptr;  // none: an empty body
  curl_off_t body_size = 0;
};

// Sends one POST and returns the answer's bytes when the status is not an error status.
Result<std::string> post(const Request& request) {
  support::NoTracking guard;
  if (auto allowed = check_transport(request.url); !allowed) {
    return support::fail(Error(ErrorKind::Other, scrub(allowed.error().outer(), request.secret)));
  }
  auto loaded = ensure_curl();
  if (!loaded) return support::fail(loaded.error());
  const Curl& curl = **loaded;
  std::unique_ptr<CURL, EasyDeleter> easy(curl.easy_init(), EasyDeleter{&curl});
  if (!easy) return support::fail("failed to create an HTTP client");
  CURL* h = easy.get();
  char error_text[CURL_ERROR_SIZE] = {0};
  Answer answer;

  // Only the headers the request needs: libcurl would add a form content type to a
  // POST and "Expect: 100-continue" to a large one; an empty value removes them.
  curl_slist* raw_headers = curl.slist_append(nullptr, "Content-Type:");
  if (raw_headers != nullptr) raw_headers = curl.slist_append(raw_headers, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw_headers, SlistDeleter{&curl});
  if (!headers) return support::fail("failed to build the request headers");

  std::string roots;
  if (request.settings->trusted_roots_pem) {
    roots = *request.settings->trusted_roots_pem;
  } else {
    auto with_user_ca = trusted_roots_with_user_ca();
    if (!with_user_ca) return support::fail(with_user_ca.error());
    roots = std::move(*with_user_ca);
  }
  curl_blob roots_blob{roots.data(), roots.size(), CURL_BLOB_COPY};
  std::string key(request.key);
  std::string secret(request.secret);

  CURLcode set = CURLE_OK;
  auto opt = [&](CURLoption option, auto value) {
    if (set == CURLE_OK) set = curl.easy_setopt(h, option, value);
  };
  opt(CURLOPT_URL, request.url.c_str());
  opt(CURLOPT_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_NOSIGNAL, 1L);  // a library thread must never take the program's signals
  opt(CURLOPT_ERRORBUFFER, error_text);
  opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.settings->connect_timeout.count()));
  opt(CURLOPT_TIMEOUT_MS, static_cast<long>(request.request_timeout.count()));
  opt(CURLOPT_POST, 1L);
  opt(CURLOPT_HTTPHEADER, headers.get());
  opt(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  opt(CURLOPT_USERNAME, key.c_str());
  opt(CURLOPT_PASSWORD, secret.c_str());
  // Trust only the compiled-in roots: no file or directory of the host is consulted.
  opt(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  opt(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  opt(CURLOPT_CAINFO_BLOB, &roots_blob);
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  opt(CURLOPT_WRITEFUNCTION, &collect_answer);
  opt(CURLOPT_WRITEDATA, &answer);
  if (request.body != nullptr) {
    opt(CURLOPT_READFUNCTION, &read_body);
    opt(CURLOPT_READDATA, request.body);
    opt(CURLOPT_SEEKFUNCTION, &seek_body);
    opt(CURLOPT_SEEKDATA, request.body);
    opt(CURLOPT_POSTFIELDSIZE_LARGE, request.body_size);
  } else {
    opt(CURLOPT_POSTFIELDS, "");
    opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }
  if (set != CURLE_OK) {
    return support::fail(fmt::format("failed to configure the HTTP client: {}", curl.easy_strerror(set)));
  }

  CURLcode done = curl.easy_perform(h);
  if (done != CURLE_OK) {
    std::string why = error_text[0] != 0 ? std::string(error_text) : std::string(curl.easy_strerror(done));
    if (answer.too_big) why = "answer larger than " + std::to_string(kMaxAnswerBytes) + " bytes";
    if (request.body != nullptr && request.body->read_errno != 0) {
      why = "cannot read the report file: " + Error::from_errno(request.body->read_errno).outer();
    }
    std::string message = scrub(fmt::format("error sending request for url ({}): {}", request.url, why), request.secret);
    ErrorKind kind = done == CURLE_OPERATION_TIMEDOUT ? ErrorKind::TimedOut : ErrorKind::Other;
    return support::fail(Error(kind, std::move(message)));
  }
  long status = 0;
  curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400 && status <= 599) {
    const char* side = status < 500 ? "client error" : "server error";
    return support::fail(
        Error::http(status, scrub(fmt::format("HTTP status {} ({}) for url ({})", side, status, request.url), request.secret)));
  }
  return std::move(answer.bytes);
}

std::chrono::milliseconds timeout_for(const HttpSettings& settings, std::chrono::milliseconds fallback) {
  return settings.request_timeout.value_or(fallback);
}

}  // namespace

Result<CreateJobResult> register_job(std::string_view base_url, std::string_view api_access_key,
                                     std::string_view api_access_secret, const HttpSettings& settings) {
  Request request{std::string(base_url) + "/v1/jobs/create", api_access_key, api_access_secret,
                  timeout_for(settings, kRegisterTimeout), &settings};
  auto answer = post(request);
  if (!answer) return support::fail(answer.error());
  auto decoded = parse_create_job_result(*answer);
  if (!decoded) {
    return support::fail(Error(ErrorKind::InvalidData,
                               scrub("error decoding response body: " + decoded.error().chain(), api_access_secret)));
  }
  return decoded;
}

Result<std::string> upload_report(std::string_view base_url, std::string_view api_access_key,
                                  std::string_view api_access_secret, const JobId& job_id, int file_fd,
                                  const HttpSettings& settings) {
  struct stat info {};
  if (::fstat(file_fd, &info) != 0) {
    return support::fail(Error::from_errno(errno).context("cannot read the report file"));
  }
  Body body{file_fd};
  // The id is our own rendering of a parsed UUID, so the service's answer cannot put
  // anything else into the path.
  Request request{std::string(base_url) + "/v1/jobs/" + job_id.to_string() + "/report", api_access_key,
                  api_access_secret, timeout_for(settings, kUploadTimeout), &settings, &body,
                  static_cast<curl_off_t>(info.st_size)};
  auto answer = post(request);
  if (!answer) return support::fail(answer.error());
  try {
    auto value = nlohmann::json::parse(*answer);
    if (!value.is_string()) {
      return support::fail(Error(ErrorKind::InvalidData,
                                 fmt::format("error decoding response body: invalid type: {}, expected a string",
                                             value.type_name())));
    }
    return value.get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return support::fail(
        Error(ErrorKind::InvalidData, scrub(std::string("error decoding response body: ") + e.what(), api_access_secret)));
  }
}

}  // namespace quillbeam::service::api
