/*
 * Runs the HTTP or HTTPS service that registers jobs, takes in their report archives and hands
 * them out again. An accept loop gives each connection its own coroutine on its own strand, and
 * that coroutine reads requests one after another and sends each to its route. Most blocking store
 * calls and the slow secret hashes run on two separate thread pools while the coroutine is
 * suspended. All sessions share one App, which holds the caches, the pools and the count of live
 * sessions. On a signal the accept loop ends, idle sessions are woken, busy ones finish their
 * request, and a grace timer bounds the whole wait.
 */
#include "server/http_server.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "server/access.h"
#include "server/secrets.h"
#include "server/web_assets.h"

namespace quillbeam::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
// Errors come back as the first element of a tuple instead of being thrown, so a closed connection
// or a timeout is an ordinary branch, and exceptions are left for real failures.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
using namespace std::chrono_literals;

// Applies to the first request of a connection; later ones get kIdleTimeout, which covers both the
// wait for the request and the reading of its header.
constexpr auto kHeaderTimeout = 30s;
constexpr auto kIdleTimeout = 60s;
// An upload starts this anew for each chunk, so it limits a stall and not the length of the
// upload. A small body must arrive whole within it.
constexpr auto kBodyReadTimeout = 60s;
// A download starts this anew for each chunk, so a slow client has this long per kDownloadChunk
// and not for the whole archive.
constexpr auto kWriteTimeout = 120s;
constexpr auto kHandshakeTimeout = 30s;
constexpr auto kShutdownGrace = 60s;
// After refusing an upload before its body, what the client still sends is read and
// dropped for this long, so that the refusal reaches it instead of a connection reset.
constexpr auto kDrainTime = 2s;
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::uint64_t kSmallBodyLimit = 64 * 1024;
constexpr std::size_t kChunk = 256 * 1024;
constexpr std::size_t kDownloadChunk = 1024 * 1024;
// The smallest archive there is: the magic and one sealed chunk of one byte.
constexpr std::int64_t kSmallestArchive = 4 + 17;
// Revoking a key does not have to wait for this: authenticate reads the key's record from the
// store on each request, before it asks the cache.
constexpr auto kCredentialLifetime = 60s;

using Request = http::request<http::empty_body>;
using Response = http::response<http::string_body>;

// Runs a blocking call on `pool` and resumes the caller on its own executor. `f` is
// copied; callers name it rather than pass a temporary, since g++ 12 may destroy a
// temporary of a full expression that suspends twice.
template <class F>
auto offload(asio::thread_pool& pool, const F& f) -> awaitable<decltype(f())> {
  using R = decltype(f());
  // What `f` captured by reference stays valid, because the caller is suspended until the pool is
  // done. An exception thrown by `f` is rethrown in the caller at its co_await.
  return asio::co_spawn(
      pool, [f]() mutable -> awaitable<R> { co_return f(); }, use_awaitable);
}

// Sessions waiting for a request between two others: on shutdown they are woken and
// close, while sessions busy with a request finish it first.
class IdleSessions {
 public:
  using Canceller = std::function<void()>;
  // The returned iterator is the session's handle for remove. A list keeps it valid while other
  // sessions come and go.
  std::list<Canceller>::iterator add(Canceller c) {
    std::lock_guard lock(mutex_);
    return idle_.insert(idle_.end(), std::move(c));
  }
  void remove(std::list<Canceller>::iterator it) {
    std::lock_guard lock(mutex_);
    idle_.erase(it);
  }
  // The cancellers run with the mutex held, so one that called add or remove directly would
  // deadlock; those that run() registers only post. Entries stay in the list until their sessions
  // remove them.
  void cancel_all() {
    std::lock_guard lock(mutex_);
    for (auto& c : idle_) c();
  }

 private:
  std::mutex mutex_;
  std::list<Canceller> idle_;
};

// The state shared by all connections. It keeps references to the options and the store, so both
// must outlive it.
struct App {
  App(const ServeOptions& o, Store& s)
      : options(o),
        store(s),
        blocking(static_cast<std::size_t>(o.store_threads)),
        // Each verification holds tens of MiB for a moment: two at a time is plenty for
        // clients whose credentials the cache already knows after their first request.
        hashing(2),
        credentials(kCredentialLifetime),
        limiter(o.rate_per_second, o.rate_burst) {}

  const ServeOptions& options;
  Store& store;
  asio::thread_pool blocking;
  // Separate from `blocking`, so a queue of slow hashes does not hold up store calls.
  asio::thread_pool hashing;
  CredentialCache credentials;
  RateLimiter limiter;
  IdleSessions idle;
  // Sessions read this without the lock, hence atomic; stop() sets it under sessions_mutex so that
  // it changes together with the session count check.
  std::atomic<bool> stopping{false};

  // Live sessions; once stopping, the last one to end lets the loop finish.
  void session_started() {
    std::lock_guard lock(sessions_mutex);
    ++sessions;
  }
  void session_ended() {
    std::lock_guard lock(sessions_mutex);
    // on_drained runs with sessions_mutex held, so it must not start or end a session itself.
    if (--sessions == 0 && stopping && on_drained) on_drained();
  }
  // Called once when stopping begins; calls `drained` when no session is left.
  void stop(std::function<void()> drained) {
    // The same lock as in session_ended. Either the count is already zero here, or the last
    // session to end finds on_drained set, so the drain cannot slip between the two.
    std::lock_guard lock(sessions_mutex);
    stopping = true;
    on_drained = std::move(drained);
    if (sessions == 0) on_drained();
  }
  std::mutex sessions_mutex;
  int sessions = 0;
  std::function<void()> on_drained;
};

// Counts a session for as long as it lives.
struct SessionCount {
  // Must be the first local of a session coroutine: locals are destroyed in reverse order, so the
  // count drops after the stream and the session are gone.
  explicit SessionCount(App& app) : app(app) { app.session_started(); }
  ~SessionCount() { app.session_ended(); }
  App& app;
};

// Builds the headers that whole replies share. Replies are not to be stored unless the caller
// overrides cache_control, as page() does. The content length is still missing here; send() fills
// it in.
Response make_response(const Request& req, http::status status, std::string body,
                       std::string_view content_type = "application/json") {
  Response res{status, req.version()};
  res.set(http::field::server, "quillbeam-server");
  res.set(http::field::content_type, content_type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  res.keep_alive(req.keep_alive());
  return res;
}

Response json_response(const Request& req, http::status status, const nlohmann::json& value) {
  return make_response(req, status, value.dump());
}

Response error_response(const Request& req, http::status status, std::string_view message) {
  nlohmann::json body;
  body["error"] = message;
  return json_response(req, status, body);
}

Response unauthorized(const Request& req) {
  auto res = error_response(req, http::status::unauthorized, "unauthorized");
  // This header makes a browser ask its user for a name and password.
  res.set(http::field::www_authenticate, "Basic realm=\"quillbeam\", charset=\"UTF-8\"");
  return res;
}

Response not_found(const Request& req) { return error_response(req, http::status::not_found, "not found"); }

// The target's path without its query, split into segments.
std::vector<std::string_view> path_segments(std::string_view target) {
  // "/v1/jobs?x=1" gives "v1" and "jobs". "/" gives one empty segment, and "/v1/" gives "v1" and
  // an empty one, so a trailing slash makes a different route. A target without a leading slash
  // gives no segments. The pieces are views into the target and live only as long as it does.
  auto q = target.find('?');
  if (q != std::string_view::npos) target = target.substr(0, q);
  std::vector<std::string_view> out;
  std::size_t start = 1;
  if (target.empty() || target[0] != '/') return out;
  while (start <= target.size()) {
    auto slash = target.find('/', start);
    if (slash == std::string_view::npos) slash = target.size();
    out.push_back(target.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Accepts 1 to 128 letters, digits, '-' and '_', so other path text is turned away before a digest
// is computed or the store is asked.
bool is_token(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
      return false;
    }
  }
  return true;
}

// What the log shows of a request: the route, never the ids or keys in its path.
std::string_view route_name(const std::vector<std::string_view>& seg) {
  // handle() picks the handler by comparing these same strings, so a change here needs the same
  // change there. They are literals, which keeps the route valid after the parser and its target
  // have been moved away.
  if (seg.size() == 3 && seg[0] == "v1" && seg[1] == "jobs" && seg[2] == "create") return "/v1/jobs/create";
  if (seg.size() == 4 && seg[0] == "v1" && seg[1] == "jobs" && seg[3] == "report") return "/v1/jobs/{id}/report";
  if (seg.size() == 2 && seg[0] == "v1" && seg[1] == "jobs") return "/v1/jobs";
  if (seg.size() == 3 && seg[0] == "v1" && seg[1] == "reports") return "/v1/reports/{download key}";
  if (seg.size() == 2 && seg[0] == "view") return "/view/{download key}";
  if (seg.size() == 2 && seg[0] == "assets") return "/assets/{name}";
  if (seg.size() == 1 && seg[0].empty()) return "/";
  return "(other)";
}

struct Authenticated {
  KeyRecord key;
  std::string secret;
};

// What authentication decided: a key, or the answer to send instead.
struct AuthOutcome {
  // Each return of authenticate sets exactly one of the two. Callers rely on it and take the
  // refusal without checking whenever `who` is empty.
  std::optional<Authenticated> who;
  std::optional<Response> refusal;
};

// Works from cheap to costly: parse the header, take a token from the rate limiter, look the key
// up, ask the credential cache, and only then run the slow hash.
awaitable<AuthOutcome> authenticate(App& app, const Request& req) {
  // A missing header reads as empty text, which the parser turns down, so it ends in the same 401
  // as a malformed one.
  auto header = req[http::field::authorization];
  auto creds = parse_basic_authorization(std::string_view(header.data(), header.size()));
  if (!creds) co_return AuthOutcome{std::nullopt, unauthorized(req)};
  // The limit comes before any lookup or hash, so guessing a secret costs the guesser
  // the same wait as anyone else.
  RateLimiter::Clock::duration wait{};
  // The bucket belongs to the name the client sent, whether or not such a key exists.
  if (!app.limiter.admit("key:" + creds->access_key, RateLimiter::Clock::now(), &wait)) {
    auto res = error_response(req, http::status::too_many_requests, "too many requests");
    // The cast drops the fraction, so one is added to keep the client from coming back early: 1.5
    // s becomes 2, and 0.2 s becomes 1.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count() + 1;
    res.set(http::field::retry_after, std::to_string(seconds));
    co_return AuthOutcome{std::nullopt, std::move(res)};
  }
  auto find = [&app, &creds] { return app.store.find_key(creds->access_key); };
  auto key = co_await offload(app.blocking, find);
  if (!key || key->revoked) {
    // A key that does not exist (or no longer does) takes as long as a wrong secret.
    std::string secret = creds->access_secret;
    auto decoy = [&creds] { return verify_secret(decoy_secret_hash(), creds->access_secret); };
    co_await offload(app.hashing, decoy);
    co_return AuthOutcome{std::nullopt, unauthorized(req)};
  }
  // A cache miss is not a refusal. A wrong secret also ends up here and is then judged by the real
  // hash; only a secret that passed is remembered.
  if (!app.credentials.recalls(*key, creds->access_secret)) {
    auto verify = [&key, &creds] { return verify_secret(key->secret_hash, creds->access_secret); };
    bool ok = co_await offload(app.hashing, verify);
    if (!ok) co_return AuthOutcome{std::nullopt, unauthorized(req)};
    app.credentials.remember(*key, creds->access_secret);
  }
  // The secret travels on with the key because the jobs' download keys are sealed and opened with
  // it.
  co_return AuthOutcome{Authenticated{std::move(*key), std::move(creds->access_secret)}, std::nullopt};
}

// The upload time and size are null until an archive has arrived. The download key is null when it
// does not open with this secret, so one such job does not spoil the rest of the list.
nlohmann::json job_json(const JobRecord& job, const std::string& secret) {
  nlohmann::json out{{"id", job.id},
                     {"name", job.name ? nlohmann::json(*job.name) : nlohmann::json(nullptr)},
                     {"created", rfc3339(job.created)},
                     {"uploaded", job.uploaded ? nlohmann::json(rfc3339(*job.uploaded)) : nlohmann::json(nullptr)},
                     {"size", job.uploaded ? nlohmann::json(job.size) : nlohmann::json(nullptr)}};
  auto download_key = open_download_key(job.sealed_download_key, secret);
  out["download_key"] = download_key ? nlohmann::json(*download_key) : nlohmann::json(nullptr);
  return out;
}

// Serves one connection, one request at a time. Stream is a plain TCP stream or a TLS stream over
// one; the few places that depend on which it is go through lowest() or a compile-time check.
template <class Stream>
class Session {
 public:
  Session(App& app, Stream& stream, std::string peer) : app_(app), stream_(stream), peer_(std::move(peer)) {}

  awaitable<void> run() {
    // Reads go into the free space of this buffer: without room reserved up front, an
    // upload's body would come in 512-byte reads.
    buffer_.reserve(kChunk);
    bool first = true;
    for (;;) {
      if (app_.stopping) co_return;
      // A parser handles a single message, so each request gets a new one. buffer_ is kept between
      // them, since it may already hold the start of the next request.
      http::request_parser<http::empty_body> parser;
      parser.header_limit(kHeaderLimit);
      // Each route sets its own limit once it knows what the body is for; here a large
      // Content-Length must not fail the header.
      parser.body_limit(boost::none);
      lowest().expires_after(first ? kHeaderTimeout : kIdleTimeout);
      first = false;
      auto executor = co_await asio::this_coro::executor;
      // cancel_all runs on whichever thread handles the signal, while a stream may be used only
      // from its own strand, so the cancel is posted there. It makes the pending header read end
      // with an error, which ends the loop.
      auto idle = app_.idle.add([this, executor] { asio::post(executor, [this] { lowest().cancel(); }); });
      // Shutdown sets `stopping` first and calls cancel_all afterwards. A session that registers
      // too late to be woken therefore sees the flag here; without this second check it would sit
      // until the idle timeout.
      if (app_.stopping) {
        app_.idle.remove(idle);
        co_return;
      }
      auto [ec, n] = co_await http::async_read_header(stream_, buffer_, parser, kNoThrow);
      // From here on the request counts as busy, and shutdown lets it finish.
      app_.idle.remove(idle);
      if (ec) co_return;  // closed, timed out, garbage, or shutting down
      started_ = std::chrono::steady_clock::now();
      bool keep = co_await handle(parser);
      // A handler returns false when the connection cannot carry another request, be it after an
      // error, an unread body or a client that asked to close.
      if (!keep || app_.stopping) co_return;
    }
  }

 private:
  // Timeouts and cancelling belong to the TCP stream, which under TLS lies one layer down.
  auto& lowest() { return beast::get_lowest_layer(stream_); }

  // A status of 0 marks an upload that broke off before there was an answer. The time runs from
  // the moment the header was complete.
  void log(const Request& req, std::string_view route, unsigned status, std::int64_t bytes) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count();
    spdlog::info("{} {} {} {} {}B {}ms", peer_, std::string_view(req.method_string()), route, status, bytes, ms);
  }

  // Sends a whole response; false when the connection is to close afterwards.
  awaitable<bool> send(const Request& req, std::string_view route, Response& res, bool must_close = false) {
    // This has to come before the write, so that the client learns from the header that the
    // connection will close.
    if (must_close || app_.stopping) res.keep_alive(false);
    // Sets Content-Length from the body, so the body must be final by now.
    res.prepare_payload();
    // Logged before the write: the time is how long the answer took to make, not to send.
    log(req, route, res.result_int(), static_cast<std::int64_t>(res.body().size()));
    lowest().expires_after(kWriteTimeout);
    auto [ec, n] = co_await http::async_write(stream_, res, kNoThrow);
    co_return !ec && res.keep_alive();
  }

  // Answers a request whose body was not read, then reads and drops what the client
  // still sends for a moment before the connection closes.
  awaitable<bool> refuse_before_body(http::request_parser<http::empty_body>& parser, std::string_view route,
                                     Response& res) {
    const Request& req = parser.get();
    // A chunked body has no length known in advance, so it counts as a body even if it turns out
    // to be empty.
    bool has_body = parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
    {
      auto reply = std::move(res);
      // With a body pending the connection has to close, because the unread bytes would otherwise
      // be taken for the next request.
      co_await send(req, route, reply, has_body);
    }
    if (!has_body) co_return !app_.stopping && req.keep_alive();
    // Closing only the sending side tells the client that the answer is complete, while this side
    // goes on reading. The TLS stream skips this step and just drains.
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
    // Set once for the whole drain and not per read, so a client that keeps sending is cut off
    // after kDrainTime all the same.
    lowest().expires_after(kDrainTime);
    std::vector<char> sink(kChunk);
    for (;;) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(sink), kNoThrow);
      if (ec) break;
    }
    co_return false;
  }

  // Reads a small body whole (the registration's optional job name); nothing on error.
  awaitable<std::optional<std::string>> read_small_body(http::request_parser<http::empty_body>& header) {
    // The new parser carries on with the same message, whose header it takes over. The old one is
    // spent after this, so callers copy whatever they still need from it first.
    http::request_parser<http::string_body> parser(std::move(header));
    parser.body_limit(kSmallBodyLimit);
    lowest().expires_after(kBodyReadTimeout);
    // Reads through buffer_, because the start of the body may have arrived together with the
    // header.
    auto [ec, n] = co_await http::async_read(stream_, buffer_, parser, kNoThrow);
    // Too long, too slow and disconnected all look alike to the caller, which closes without an
    // answer.
    if (ec) co_return std::nullopt;
    co_return std::move(parser.get().body());
  }

  awaitable<bool> handle(http::request_parser<http::empty_body>& parser) {
    const Request& req = parser.get();
    auto seg = path_segments(std::string_view(req.target().data(), req.target().size()));
    std::string_view route = route_name(seg);
    try {
      // The two routes that expect a body come first and deal with it themselves.
      if (route == "/v1/jobs/create") co_return co_await create_job(parser, route);
      if (route == "/v1/jobs/{id}/report") co_return co_await upload(parser, route, seg[2]);
      if (route == "(other)") {
        auto reply = not_found(req);
        co_return co_await refuse_before_body(parser, route, reply);
      }
      // The remaining routes take no body: one that comes anyway is refused.
      bool has_body = parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
      if (has_body) {
        {
          auto reply = error_response(req, http::status::bad_request, "unexpected body");
          co_return co_await refuse_before_body(parser, route, reply);
        }
      }
      // This route and the download check the method themselves; the pages below share one check.
      if (route == "/v1/jobs") co_return co_await list_jobs(req, route);
      if (route == "/v1/reports/{download key}") co_return co_await download(req, route, seg[2]);
      if (req.method() != http::verb::get) {
        {
          auto reply = error_response(req, http::status::method_not_allowed, "method not allowed");
          co_return co_await send(req, route, reply);
        }
      }
      if (route == "/") co_return co_await page(req, route, "index.html");
      if (route == "/view/{download key}") co_return co_await page(req, route, "view.html");
      if (route == "/assets/{name}") co_return co_await page(req, route, seg[1]);
      {
        auto reply = not_found(req);
        co_return co_await send(req, route, reply);
      }
    } catch (const std::exception& e) {
      // A coroutine cannot co_await inside a catch handler, so the 500 answer is sent after it.
      spdlog::error("{} {} {}: {}", peer_, std::string_view(req.method_string()), route, e.what());
    }
    // The request may be half read: the connection cannot carry another one.
    {
      auto reply = error_response(req, http::status::internal_server_error, "internal error");
      co_await send(req, route, reply, true);
    }
    co_return false;
  }

  // Registers a job for the authenticated key and answers with its id and download key. Until the
  // body is read, refusals go through refuse_before_body; afterwards a plain send is enough and
  // the connection can stay open.
  awaitable<bool> create_job(http::request_parser<http::empty_body>& parser, std::string_view route) {
    const Request& req = parser.get();
    if (req.method() != http::verb::post) {
      {
        auto reply = error_response(req, http::status::method_not_allowed, "method not allowed");
        co_return co_await refuse_before_body(parser, route, reply);
      }
    }
    auto auth = co_await authenticate(app_, req);
    if (!auth.who) {
      auto reply = std::move(*auth.refusal);
      co_return co_await refuse_before_body(parser, route, reply);
    }
    // Catches a declared length early, while a proper answer is still possible. A chunked body
    // declares none and meets the same limit inside read_small_body.
    if (parser.content_length() && *parser.content_length() > kSmallBodyLimit) {
      {
        auto reply = error_response(req, http::status::payload_too_large, "request body too large");
        co_return co_await refuse_before_body(parser, route, reply);
      }
    }
    Request head = req;  // the parser moves on to read the body
    auto body = co_await read_small_body(parser);
    if (!body) co_return false;
    std::optional<std::string> name;
    // An empty body is valid and leaves the job without a name, as does a name of null.
    if (!body->empty()) {
      // The last argument turns exceptions off: bad JSON comes back as a discarded value and gets
      // a 400 instead of ending up as a 500.
      auto value = nlohmann::json::parse(*body, nullptr, false);
      if (value.is_discarded() || !value.is_object() ||
          (value.contains("name") && !value["name"].is_string() && !value["name"].is_null())) {
        {
          auto reply = error_response(head, http::status::bad_request, "the body must be {\"name\": text}");
          co_return co_await send(head, route, reply);
        }
      }
      if (value.contains("name") && value["name"].is_string()) name = value["name"].template get<std::string>();
      if (name && name->size() > 1024) name->resize(1024);
    }
    JobRecord job;
    job.id = random_uuid();
    job.key_id = auth.who->key.id;
    job.name = name;
    job.created = now_millis();
    // The store gets this key in two forms: sealed with the owner's secret, so that the owner can
    // be shown it again, and as a digest, by which download() finds the job.
    std::string download_key = random_token(32);
    job.sealed_download_key = seal_download_key(download_key, auth.who->secret);
    Digest digest = download_key_digest(download_key);
    auto create = [this, &job, &digest] { app_.store.create_job(job, digest); };
    co_await offload(app_.blocking, create);
    nlohmann::json answer;
    answer["id"] = job.id;
    answer["download_key"] = download_key;
    {
      auto reply = json_response(head, http::status::ok, answer);
      co_return co_await send(head, route, reply);
    }
  }

  // Checks everything the header can tell, then streams the body. A first upload goes into a sink
  // and is committed at the end; a repeated one is compared with the stored archive and changes
  // nothing. Both are answered with the job's download key.
  awaitable<bool> upload(http::request_parser<http::empty_body>& parser, std::string_view route,
                         std::string_view job_id) {
    const Request& req = parser.get();
    if (req.method() != http::verb::post) {
      {
        auto reply = error_response(req, http::status::method_not_allowed, "method not allowed");
        co_return co_await refuse_before_body(parser, route, reply);
      }
    }
    auto auth = co_await authenticate(app_, req);
    if (!auth.who) {
      auto reply = std::move(*auth.refusal);
      co_return co_await refuse_before_body(parser, route, reply);
    }
    std::optional<JobRecord> job;
    // Text that is not a canonical UUID does not reach the store; `job` stays empty and the answer
    // is the same 404.
    if (is_canonical_uuid(job_id)) {
      auto find = [this, job_id] { return app_.store.find_job(std::string(job_id)); };
      job = co_await offload(app_.blocking, find);
    }
    // Someone else's job is as unknown as one that never was.
    if (!job || job->key_id != auth.who->key.id) {
      auto reply = not_found(req);
      co_return co_await refuse_before_body(parser, route, reply);
    }
    // A client whose answer was lost sends the same archive again; only that same archive
    // (same length, same bytes) is answered as the first one was.
    const bool repeat = job->uploaded.has_value();
    // A repeat must declare its length, so a chunked one is refused here, before its body is read.
    if (repeat && (!parser.content_length() || *parser.content_length() != static_cast<std::uint64_t>(job->size))) {
      {
        auto reply = error_response(req, http::status::conflict, "this job's report was uploaded already");
        co_return co_await refuse_before_body(parser, route, reply);
      }
    }
    const std::int64_t limit = app_.options.max_upload_bytes;
    // Stops an upload that declares too much; one without a declared length is stopped by the body
    // limit set on body_parser.
    if (parser.content_length() && *parser.content_length() > static_cast<std::uint64_t>(limit)) {
      {
        auto reply = too_large(req);
        co_return co_await refuse_before_body(parser, route, reply);
      }
    }
    // Moving the parser into body_parser below takes the request with it, so later answers are
    // built from this copy.
    Request head = req;
    // Such a client holds the body back until it is told to go on. Saying so only after all the
    // checks above spares it from sending an archive that would be refused.
    if (beast::iequals(std::string_view(req[http::field::expect]), "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, req.version()};
      lowest().expires_after(kWriteTimeout);
      auto [ec, n] = co_await http::async_write(stream_, go_on, kNoThrow);
      if (ec) co_return false;
    }

    // From here on exactly one of the two is set: `sink` for a first upload, `stored` for a
    // repeat. The loop below tells them apart by that.
    std::unique_ptr<UploadSink> sink;
    std::unique_ptr<ReportSource> stored;
    std::vector<char> expected;
    bool same = true;
    if (repeat) {
      auto open = [this, &job] { return app_.store.open_report(job->id); };
      stored = co_await offload(app_.blocking, open);
      // As large as `chunk`, so a read of `want` bytes, at most one chunk, fits.
      expected.resize(kChunk);
    } else {
      sink = app_.store.begin_upload(job->id);
    }
    http::request_parser<http::buffer_body> body_parser(std::move(parser));
    body_parser.body_limit(static_cast<std::uint64_t>(limit));
    std::vector<char> chunk(kChunk);
    std::int64_t received = 0;
    char magic[4] = {0, 0, 0, 0};
    while (!body_parser.is_done()) {
      // The parser writes into this memory and lowers `size` to the room left over, so both fields
      // have to be set again before each read.
      body_parser.get().body().data = chunk.data();
      body_parser.get().body().size = chunk.size();
      lowest().expires_after(kBodyReadTimeout);
      auto [ec, n] = co_await http::async_read(stream_, buffer_, body_parser, kNoThrow);
      // Means that the chunk is full, which is the normal end of a round and not a failure.
      if (ec == http::error::need_buffer) ec = {};
      if (ec == http::error::body_limit) {
        auto reply = too_large(head);
        // The rest of the body is still unread, so the connection must close.
        co_return co_await send(head, route, reply, true);
      }
      if (ec) {
        // The client went away or stalled: the partial archive is dropped with the sink.
        log(head, route, 0, received);
        co_return false;
      }
      // With 262144 bytes offered and 200000 left over, 62144 bytes arrived.
      std::size_t got = chunk.size() - body_parser.get().body().size;
      // The first four bytes may be spread over several reads. If the first read brought 3,
      // `received` is 3 in the next round and its first byte goes to magic[3].
      for (std::size_t i = 0; i < got && received + static_cast<std::int64_t>(i) < 4; ++i) magic[received + i] = chunk[i];
      if (got > 0 && sink) sink->write(chunk.data(), got);
      // A stored read may give less than asked for, so it repeats until the whole chunk is
      // compared. A read of 0 means the stored archive ended first, which counts as different.
      // After a mismatch the comparing stops but the body is still read to its end, so that the
      // answer can go out in the usual way.
      for (std::size_t compared = 0; stored && same && compared < got;) {
        std::size_t want = got - compared;
        auto read = [&stored, &expected, want] { return stored->read(expected.data(), want); };
        std::size_t have = co_await offload(app_.blocking, read);
        same = have > 0 && std::memcmp(expected.data(), chunk.data() + compared, have) == 0;
        compared += have;
      }
      received += static_cast<std::int64_t>(got);
    }
    // The same archive again is answered as it was the first time.
    if (repeat && (!same || received != job->size)) {
      auto reply = error_response(head, http::status::conflict, "this job's report was uploaded already");
      co_return co_await send(head, route, reply);
    }
    // Runs after the whole body is in. A body of 20 bytes is refused whatever it begins with, as
    // the minimum is 21. Returning here leaves the sink uncommitted.
    if (!repeat && (received < kSmallestArchive || std::string_view(magic, 4) != "ZEB1")) {
      {
        auto reply = error_response(head, http::status::bad_request, "the body is not a report archive");
        co_return co_await send(head, route, reply);
      }
    }
    if (!repeat) {
      auto commit = [&sink] { return sink->commit(now_millis()); };
      auto outcome = co_await offload(app_.blocking, commit);
      // Two uploads for one job can both have found it empty at the start, since nothing is
      // recorded until the commit. The one that comes second is told so here.
      if (outcome == UploadSink::Outcome::AlreadyUploaded) {
        auto reply = error_response(head, http::status::conflict, "this job's report was uploaded already");
        co_return co_await send(head, route, reply);
      }
    }
    auto download_key = open_download_key(job->sealed_download_key, auth.who->secret);
    // handle() catches this, answers 500 and closes the connection.
    if (!download_key) throw std::runtime_error("the job's download key does not open with its owner's secret");
    {
      auto reply = json_response(head, http::status::ok, *download_key);
      co_return co_await send(head, route, reply);
    }
  }

  Response too_large(const Request& req) {
    return error_response(req, http::status::payload_too_large,
                          fmt::format("uploads are limited to {} bytes", app_.options.max_upload_bytes));
  }

  // Lists the jobs of the authenticated key only. The secret from this very request opens each
  // job's download key.
  awaitable<bool> list_jobs(const Request& req, std::string_view route) {
    if (req.method() != http::verb::get) {
      {
        auto reply = error_response(req, http::status::method_not_allowed, "method not allowed");
        co_return co_await send(req, route, reply);
      }
    }
    auto auth = co_await authenticate(app_, req);
    if (!auth.who) {
      auto reply = std::move(*auth.refusal);
      co_return co_await send(req, route, reply);
    }
    auto list = [this, id = auth.who->key.id] { return app_.store.list_jobs(id); };
    auto jobs = co_await offload(app_.blocking, list);
    nlohmann::json out = nlohmann::json::array();
    for (const auto& job : jobs) out.push_back(job_json(job, auth.who->secret));
    {
      auto reply = json_response(req, http::status::ok, out);
      co_return co_await send(req, route, reply);
    }
  }

  // Asks for no Authorization header: the download key in the path is what grants access. It is
  // looked up by its digest, and a malformed key gets the same 404 as an unknown one.
  awaitable<bool> download(const Request& req, std::string_view route, std::string_view download_key) {
    if (req.method() != http::verb::get) {
      {
        auto reply = error_response(req, http::status::method_not_allowed, "method not allowed");
        co_return co_await send(req, route, reply);
      }
    }
    if (!is_token(download_key)) {
      auto reply = not_found(req);
      co_return co_await send(req, route, reply);
    }
    Digest digest = download_key_digest(download_key);
    auto find = [this, &digest] { return app_.store.find_report(digest); };
    auto job = co_await offload(app_.blocking, find);
    if (!job) {
      auto reply = not_found(req);
      co_return co_await send(req, route, reply);
    }
    auto open = [this, &job] { return app_.store.open_report(job->id); };
    auto source = co_await offload(app_.blocking, open);

    http::response<http::buffer_body> res{http::status::ok, req.version()};
    res.set(http::field::server, "quillbeam-server");
    res.set(http::field::content_type, "application/octet-stream");
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    // The length is promised before the first byte is read. Once the header is out, closing early
    // is the one way left to tell the client that something failed.
    res.content_length(static_cast<std::uint64_t>(source->size()));
    res.keep_alive(req.keep_alive() && !app_.stopping);
    // No data yet but more to come: this lets the header go out by itself.
    res.body().data = nullptr;
    res.body().more = true;
    // Holds a reference to `res`, so the changes made to res.body() below are what it sends next.
    http::response_serializer<http::buffer_body> serializer{res};
    lowest().expires_after(kWriteTimeout);
    auto [ec, n] = co_await http::async_write_header(stream_, serializer, kNoThrow);
    if (ec) co_return false;
    std::vector<char> chunk(kDownloadChunk);
    std::int64_t left = source->size();
    while (left > 0) {
      // Asks for a full chunk each time; `left` follows what was really read. An archive of 2.5
      // MiB read in full chunks leaves 1.5, then 0.5, then 0.
      auto read = [&source, &chunk] { return source->read(chunk.data(), chunk.size()); };
      std::size_t got = co_await offload(app_.blocking, read);
      if (got == 0) {
        // The stored archive is shorter than recorded: the client must not take what it
        // got for the whole.
        spdlog::error("{} GET {}: stored archive ended early", peer_, route);
        co_return false;
      }
      left -= static_cast<std::int64_t>(got);
      res.body().data = chunk.data();
      res.body().size = got;
      // False on the last chunk, which lets the serializer finish the message.
      res.body().more = left > 0;
      lowest().expires_after(kWriteTimeout);
      auto [wec, wn] = co_await http::async_write(stream_, serializer, kNoThrow);
      // Means that this chunk is written and the serializer wants the next one.
      if (wec == http::error::need_buffer) wec = {};
      if (wec) co_return false;
    }
    // An empty archive skips the loop, so the message still has to be ended here.
    if (source->size() == 0) {
      res.body().more = false;
      auto [wec, wn] = co_await http::async_write(stream_, serializer, kNoThrow);
      if (wec) co_return false;
    }
    // Unlike send(), this logs after the last write, so the time covers the whole transfer.
    log(req, route, 200, source->size());
    co_return res.keep_alive();
  }

  awaitable<bool> page(const Request& req, std::string_view route, std::string_view name) {
    // For "/" and "/view/..." the name is fixed by handle(); for "/assets/..." it is the path
    // segment as the client sent it, and a name that is not found gives 404.
    const WebAsset* asset = find_web_asset(name);
    if (asset == nullptr) {
      auto reply = not_found(req);
      co_return co_await send(req, route, reply);
    }
    auto res = make_response(req, http::status::ok, std::string(asset->body), asset->content_type);
    // The viewer's address holds a download key: no request it makes may carry the
    // address along.
    res.set("Referrer-Policy", "no-referrer");
    // Assets may be reused for five minutes, while the pages themselves are fetched anew each
    // time.
    res.set(http::field::cache_control, route == "/assets/{name}" ? "max-age=300" : "no-store");
    {
      auto reply = std::move(res);
      co_return co_await send(req, route, reply);
    }
  }

  // Both references belong to the session coroutine, which declares the stream before the session
  // and so destroys it later.
  App& app_;
  Stream& stream_;
  std::string peer_;
  // Shared by the header and body reads of the connection, because one read may bring bytes that
  // belong to the next stage.
  beast::flat_buffer buffer_;
  std::chrono::steady_clock::time_point started_;
};

std::string peer_name(const tcp::socket& socket) {
  beast::error_code ec;
  // The client may be gone already, in which case the log shows "?" instead of an address.
  auto ep = socket.remote_endpoint(ec);
  if (ec) return "?";
  return ep.address().to_string();
}

awaitable<void> plain_session(App& app, tcp::socket socket) {
  SessionCount counted(app);
  // Taken before the socket is moved into the stream.
  std::string peer = peer_name(socket);
  beast::tcp_stream stream(std::move(socket));
  Session<beast::tcp_stream> session(app, stream, peer);
  co_await session.run();
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

awaitable<void> tls_session(App& app, ssl::context& tls, tcp::socket socket) {
  SessionCount counted(app);
  std::string peer = peer_name(socket);
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), tls);
  // Limits a client that connects but does not complete the handshake. If it fails, the connection
  // is dropped without an HTTP answer.
  beast::get_lowest_layer(stream).expires_after(kHandshakeTimeout);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kNoThrow);
  if (ec) co_return;
  Session<beast::ssl_stream<beast::tcp_stream>> session(app, stream, peer);
  co_await session.run();
  // The TLS goodbye waits for the other side, so it gets a short limit of its own; otherwise a
  // silent client would hold up the session count on shutdown.
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
  co_await stream.async_shutdown(kNoThrow);
}

awaitable<void> accept_loop(App& app, tcp::acceptor& acceptor, ssl::context* tls) {
  for (;;) {
    // Each connection gets a strand of its own: several threads run the loop, yet the steps of one
    // session do not overlap, so its members need no lock.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), kNoThrow);
    if (ec) {
      // Shutdown closes the acceptor, which ends the pending accept with operation_aborted.
      if (app.stopping || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: pause rather than spin.
      spdlog::warn("accept failed: {}", ec.message());
      asio::steady_timer pause(acceptor.get_executor(), 100ms);
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    beast::error_code ignored;
    // Sends small answers at once instead of holding them back to be merged.
    socket.set_option(tcp::no_delay(true), ignored);
    auto executor = socket.get_executor();
    // Receives whatever escapes a session, so that one failed connection is logged and the others
    // go on.
    auto report = [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        spdlog::error("connection ended by an error: {}", x.what());
      }
    };
    if (tls) {
      asio::co_spawn(executor, tls_session(app, *tls, std::move(socket)), report);
    } else {
      asio::co_spawn(executor, plain_session(app, std::move(socket)), report);
    }
  }
}

// "[::1]:8080" gives host "::1" and port "8080". Without brackets the last colon splits, so
// ":8080" gives an empty host, which together with the passive flag means all local addresses. The
// port must be a number.
tcp::endpoint resolve_listen(asio::io_context& io, const std::string& listen) {
  std::string host;
  std::string port;
  if (!listen.empty() && listen.front() == '[') {
    auto close = listen.find(']');
    if (close == std::string::npos || close + 1 >= listen.size() || listen[close + 1] != ':') {
      throw std::runtime_error("--listen takes HOST:PORT or [IPv6]:PORT");
    }
    host = listen.substr(1, close - 1);
    port = listen.substr(close + 2);
  } else {
    auto colon = listen.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("--listen takes HOST:PORT");
    host = listen.substr(0, colon);
    port = listen.substr(colon + 1);
  }
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service);
  if (results.empty()) throw std::runtime_error("cannot resolve " + listen);
  // Listens on the first result alone, even if a name resolves to several addresses.
  return results.begin()->endpoint();
}

}  // namespace

// Sets up TLS, the listener and the signal handler, then runs the loop on several threads until
// shutdown is complete. Errors during the setup are thrown to the caller, before anything has been
// accepted.
int serve(const ServeOptions& options, Store& store) {
  asio::io_context io;
  std::optional<ssl::context> tls;
  if (!options.tls_cert.empty() || !options.tls_key.empty()) {
    if (options.tls_cert.empty() || options.tls_key.empty()) {
      throw std::runtime_error("--tls-cert and --tls-key go together");
    }
    tls.emplace(ssl::context::tls_server);
    // Leaves TLS 1.2 and later.
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    tls->use_certificate_chain_file(options.tls_cert);
    tls->use_private_key_file(options.tls_key, ssl::context::pem);
  }
  App app(options, store);
  tcp::endpoint endpoint = resolve_listen(io, options.listen);
  tcp::acceptor acceptor(io);
  acceptor.open(endpoint.protocol());
  // Lets a restarted server bind its port while connections of the previous run are still winding
  // down in the system.
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  // Asked back from the socket, because with port 0 the system picks the number and the lines
  // printed below must show the real one.
  auto bound = acceptor.local_endpoint();
  std::string host = bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();

  asio::signal_set signals(io, SIGTERM, SIGINT);
  asio::steady_timer grace(io);
  signals.async_wait([&](const beast::error_code& ec, int) {
    if (ec) return;
    spdlog::info("stopping: finishing the requests in flight");
    // Armed before app.stop, because with no session open the drain follows at once, and its
    // cancel must find the timer already waiting.
    grace.expires_after(kShutdownGrace);
    grace.async_wait([&](const beast::error_code& e) {
      // A cancelled timer reports an error, which here is the good case: all sessions ended in
      // time.
      if (!e) {
        spdlog::warn("requests still running after {}s: stopping anyway",
                     std::chrono::duration_cast<std::chrono::seconds>(kShutdownGrace).count());
        io.stop();
      }
    });
    beast::error_code ignored;
    acceptor.close(ignored);
    // Called with the session lock held, so it only posts. The pending timer would keep run() from
    // returning, so cancelling it is what lets the loop end.
    app.stop([&] { asio::post(io, [&] { grace.cancel(); }); });
    // Comes after app.stop has set the flag; the second check in Session::run depends on this
    // order.
    app.idle.cancel_all();
  });
  asio::co_spawn(io, accept_loop(app, acceptor, tls ? &*tls : nullptr), asio::detached);

  std::printf("listening on %s://%s:%u\n", tls ? "https" : "http", host.c_str(), bound.port());
  // A piped stdout is buffered, so without the flush a program waiting for this line would not see
  // it.
  std::fflush(stdout);
  spdlog::info("listening on {}://{}:{}", tls ? "https" : "http", host, bound.port());

  // hardware_concurrency may return 0 when it does not know, hence the minimum of two.
  int threads = options.io_threads > 0 ? options.io_threads
                                       : static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  std::vector<std::thread> runners;
  // Starts at 1 because this thread is a runner too.
  for (int i = 1; i < threads; ++i) runners.emplace_back([&io] { io.run(); });
  // run() returns once the signal came, the acceptor closed and the last session ended
  // (which cancels the grace timer), or when the grace time ran out.
  io.run();
  for (auto& t : runners) t.join();
  // Waits for the work still queued on the pools, which uses the store, before the caller gets
  // control back.
  app.blocking.join();
  app.hashing.join();
  spdlog::info("stopped");
  return 0;
}

}  // namespace quillbeam::server
