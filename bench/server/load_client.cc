// Load generator for the report service: N concurrent clients, each on its own
// keep-alive connection with its own key, registering jobs and uploading archives the
// way the profiler does; afterwards every archive is downloaded again and compared.
// With --sink it first starts a null service of its own in this process (reads each
// body and drops it) and runs the same clients against it: the loopback copy rate of
// this very harness, the yardstick for the real service.
//
//   quillbeam-server-load --port P --keys FILE [--clients 32] [--archives 20] [--size BYTES]
//   quillbeam-server-load --sink [--clients 32] [--archives 20] [--size BYTES]
// Prints one JSON object.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The defaults upload 32 x 20 archives of 5 MiB, 3200 MiB in all.
struct Options {
  int port = 0;
  std::string keys_file;
  int clients = 32;
  int archives = 20;
  std::size_t size = 5 * 1024 * 1024;
  bool sink = false;
};

std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size so that the unsigned arithmetic cannot wrap on empty input. It leaves
  // zero, one or two bytes for the padded tail: "abcd" becomes "YWJj" and then "ZA==".
  for (; i + 2 < in.size(); i += 3) {
    // The casts matter where char is signed: a byte of 0x80 or above would otherwise sign-extend
    // and overwrite its neighbours' bits.
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += t[v >> 18 & 63], out += t[v >> 12 & 63], out += t[v >> 6 & 63], out += t[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += t[v >> 18 & 63], out += t[v >> 12 & 63], out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += t[v >> 18 & 63], out += t[v >> 12 & 63], out += t[v >> 6 & 63], out += '=';
  }
  return out;
}

// The archive of client c, number i: deterministic bytes, so it can be checked later
// without being kept.
void fill_archive(std::vector<char>& buf, int c, int i) {
  // Client and index give each archive its own seed as long as a client sends no more than 100003:
  // client 0 starts at 1, client 1 at 100004. The + 1 keeps the very first seed from being zero, a
  // state the shifts below could never leave.
  std::uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(c * 100003 + i + 1);
  // Only whole 8-byte words are filled. A tail of up to 7 bytes keeps what the buffer held, which
  // is zeros for both the uploader and the checker, so they still agree.
  for (std::size_t at = 0; at + 8 <= buf.size(); at += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(&buf[at], &x, 8);
  }
  // Done after the fill, so all archives begin with the same four bytes. The buffer must hold at
  // least four.
  std::memcpy(buf.data(), "ZEB1", 4);
}

// A blocking client connection for one thread at a time: send a request in full, then call
// response() once for it. The object owns its descriptor, and a copy would close it a second time.
class Connection {
 public:
  explicit Connection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
    // Turns off Nagle's algorithm, so small requests leave at once instead of waiting for an
    // acknowledgement and inflating the latencies.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() { ::close(fd_); }

  void send_all(const char* p, std::size_t n) {
    while (n > 0) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
      // an error return instead of a SIGPIPE that would end the whole process.
      ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (w <= 0) throw std::runtime_error("send failed");
      p += w, n -= static_cast<std::size_t>(w);
    }
  }

  // Status and body of one response (Content-Length framed).
  std::pair<int, std::string> response() {
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) fill();
    std::string head = pending_.substr(0, end);
    // Whatever followed the blank line is already the start of the body and stays in pending_.
    pending_.erase(0, end + 4);
    // The code starts at offset 9, after "HTTP/1.1 ", and atoi stops at the space behind it.
    int status = std::atoi(head.c_str() + 9);
    std::size_t length = 0;
    // Each pass moves to the character after a newline, so the status line is skipped and a match
    // can only start at the beginning of a header line. Case is ignored, as HTTP header names
    // require; without the header the body counts as empty.
    for (std::size_t at = 0; (at = head.find('\n', at)) != std::string::npos;) {
      ++at;
      if (strncasecmp(head.c_str() + at, "content-length:", 15) == 0) length = std::stoull(head.substr(at + 15));
    }
    while (pending_.size() < length) fill();
    std::string body = pending_.substr(0, length);
    pending_.erase(0, length);
    return {status, body};
  }

 private:
  // Called only while a response is incomplete, so an orderly close by the peer (0 bytes) is as
  // much a failure as an error.
  void fill() {
    char buf[65536];
    ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r <= 0) throw std::runtime_error("connection closed");
    pending_.append(buf, static_cast<std::size_t>(r));
  }
  int fd_;
  // Bytes received but not yet consumed; they carry over from one response to the next.
  std::string pending_;
};

// A minimal lookup rather than a parser: it finds the quoted name, then the colon, then the next
// quoted string. For id in {"id":"ab"} it returns ab. It suits string values without escaped
// quotes; an absent name gives an empty string.
std::string json_field(const std::string& body, const std::string& name) {
  auto at = body.find("\"" + name + "\"");
  if (at == std::string::npos) return "";
  at = body.find('"', body.find(':', at) + 1);
  auto end = body.find('"', at + 1);
  return body.substr(at + 1, end - at - 1);
}

// The null service: reads each request whole, drops the body, answers like the real one.
int start_sink(std::atomic<bool>& stop) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 128);
  // The port was left at 0, so the kernel picked a free one at bind; getsockname reads it back for
  // the caller.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The detached thread keeps a reference to stop, which must outlive it. It tests the flag only
  // between accepts, so setting it does not wake a blocked accept4.
  std::thread([fd, &stop] {
    while (!stop) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::thread([c] {
        std::string pending;
        std::vector<char> buf(256 * 1024);
        for (;;) {
          std::size_t end;
          while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
            ssize_t r = ::recv(c, buf.data(), buf.size(), 0);
            if (r <= 0) {
              ::close(c);
              return;
            }
            pending.append(buf.data(), static_cast<std::size_t>(r));
          }
          std::string head = pending.substr(0, end);
          pending.erase(0, end + 4);
          std::size_t length = 0;
          // An exact-case search is enough here, because the requests come from the clients below,
          // which spell the header this way.
          auto cl = head.find("Content-Length: ");
          if (cl != std::string::npos) length = std::stoull(head.substr(cl + 16));
          // Part of the body may have arrived together with the head. It is dropped first, and
          // anything beyond the body is left as the start of the next request.
          std::size_t have = std::min(length, pending.size());
          pending.erase(0, have);
          length -= have;
          while (length > 0) {
            // Never asks for more than the rest of the body, so the next request's head cannot be
            // swallowed.
            ssize_t r = ::recv(c, buf.data(), std::min(buf.size(), length), 0);
            if (r <= 0) {
              ::close(c);
              return;
            }
            length -= static_cast<std::size_t>(r);
          }
          // The answers have the shape the client parses: an object with an id for a create, a
          // bare quoted string for everything else.
          std::string body = head.find("/create") != std::string::npos
                                 ? "{\"id\":\"00000000-0000-4000-8000-000000000000\",\"download_key\":\"k\"}"
                                 : "\"k\"";
          std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
          if (::send(c, answer.data(), answer.size(), MSG_NOSIGNAL) <= 0) {
            ::close(c);
            return;
          }
        }
      }).detach();
    }
  }).detach();
  return ntohs(a.sin_port);
}

// Nearest-rank percentile, with 0.5 added to round the index. For 640 values p99 is 0.99 x 639 +
// 0.5 = 633.11, so index 633. An empty set gives 0, which keeps the report printable when no
// upload got through.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Steps i onto the option's value, so each option except --sink must be followed by one.
    auto next = [&] { return std::string(argv[++i]); };
    if (a == "--port") o.port = std::stoi(next());
    else if (a == "--keys") o.keys_file = next();
    else if (a == "--clients") o.clients = std::stoi(next());
    else if (a == "--archives") o.archives = std::stoi(next());
    else if (a == "--size") o.size = std::stoull(next());
    else if (a == "--sink") o.sink = true;
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  // A placeholder login for everyone, which is all the sink needs. Against the real service the
  // key file replaces it client by client, and clients beyond the end of the file keep the
  // placeholder.
  std::vector<std::string> auth(static_cast<std::size_t>(o.clients), "Authorization: Basic " + base64("k:s") + "\r\n");
  if (!o.sink) {
    std::ifstream keys(o.keys_file);
    std::string key, secret;
    for (int c = 0; c < o.clients && (keys >> key >> secret); ++c) {
      auth[static_cast<std::size_t>(c)] = "Authorization: Basic " + base64(key + ":" + secret) + "\r\n";
    }
  }
  std::atomic<bool> stop{false};
  int port = o.sink ? start_sink(stop) : o.port;

  // Each client's first request pays the slow secret hash; that is measured here, once,
  // and kept out of the steady-state figures below.
  auto warm_started = Clock::now();
  {
    // All first requests run at the same time, so the figure is the time until the slowest is
    // answered, not a sum. Failures are ignored here and show up in the main run.
    std::vector<std::thread> warm;
    for (int c = 0; c < o.clients; ++c) {
      warm.emplace_back([&, c] {
        try {
          Connection conn(port);
          std::string get = "GET /v1/jobs HTTP/1.1\r\nHost: x\r\n" + auth[static_cast<std::size_t>(c)] + "\r\n";
          conn.send_all(get.data(), get.size());
          conn.response();
        } catch (const std::exception&) {
        }
      });
    }
    for (auto& t : warm) t.join();
  }
  double warm_seconds = std::chrono::duration<double>(Clock::now() - warm_started).count();

  // Guards the two timing vectors and stored while the clients run. After the joins they are read
  // without it.
  std::mutex mutex;
  std::vector<double> upload_ms, create_ms;
  std::vector<std::pair<int, std::pair<int, std::string>>> stored;  // client, index, download key
  std::atomic<int> errors{0};
  auto started = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < o.clients; ++c) {
    threads.emplace_back([&, c] {
      try {
        // One connection serves all of this client's archives. If it throws, the client stops and
        // counts a single error; the archives it never sent appear later as lost.
        Connection conn(port);
        std::vector<char> archive(o.size);
        for (int i = 0; i < o.archives; ++i) {
          // Filled before t0, so generating the bytes is in neither latency. It does fall within
          // the overall seconds and therefore lowers the MiB/s figure slightly.
          fill_archive(archive, c, i);
          auto t0 = Clock::now();
          std::string create = "POST /v1/jobs/create HTTP/1.1\r\nHost: x\r\n" + auth[static_cast<std::size_t>(c)] +
                               "Content-Length: 0\r\n\r\n";
          conn.send_all(create.data(), create.size());
          auto [status, body] = conn.response();
          auto t1 = Clock::now();
          if (status != 200) {
            ++errors;
            continue;
          }
          std::string id = json_field(body, "id");
          std::string head = "POST /v1/jobs/" + id + "/report HTTP/1.1\r\nHost: x\r\n" +
                             auth[static_cast<std::size_t>(c)] + "Content-Length: " + std::to_string(archive.size()) +
                             "\r\n\r\n";
          conn.send_all(head.data(), head.size());
          conn.send_all(archive.data(), archive.size());
          auto [ustatus, ubody] = conn.response();
          auto t2 = Clock::now();
          // Taken after t2, so waiting for the lock does not distort the latencies. A rejected
          // upload is still timed and counts towards the throughput; only its entry in stored is
          // left out.
          std::lock_guard lock(mutex);
          create_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
          upload_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
          if (ustatus != 200) {
            ++errors;
            continue;
          }
          // The answer is a JSON string, so the surrounding quotes are cut off: a 3-byte "k" with
          // quotes becomes k.
          stored.push_back({c, {i, ubody.substr(1, ubody.size() - 2)}});
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "client %d: %s\n", c, e.what());
        ++errors;
      }
    });
  }
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();

  // Every stored archive, read back and compared (not timed).
  int lost = 0, corrupted = 0;
  // The sink keeps nothing, so there is nothing to read back, and lost and corrupted stay 0.
  if (!o.sink) {
    // Starts with the archives that were never stored: 640 expected and 637 stored gives 3.
    // Downloads that fail are added after the checkers finish.
    lost = o.clients * o.archives - static_cast<int>(stored.size());
    std::vector<std::thread> checkers;
    std::atomic<std::size_t> next{0};
    std::atomic<int> bad{0}, missing{0};
    for (int t = 0; t < 4; ++t) {
      checkers.emplace_back([&] {
        Connection conn(port);
        std::vector<char> expected(o.size);
        // The atomic counter hands each index to exactly one of the four checkers, and stored
        // itself no longer changes, so no lock is needed.
        for (std::size_t k; (k = next++) < stored.size();) {
          auto& [c, entry] = stored[k];
          std::string get = "GET /v1/reports/" + entry.second + " HTTP/1.1\r\nHost: x\r\n\r\n";
          conn.send_all(get.data(), get.size());
          auto [status, body] = conn.response();
          if (status != 200) {
            ++missing;
            continue;
          }
          // Regenerates the expected bytes from client and index, so no uploaded archive had to be
          // kept in memory.
          fill_archive(expected, c, entry.first);
          // The sizes are compared first, so memcmp never reads past the shorter buffer.
          if (body.size() != expected.size() || std::memcmp(body.data(), expected.data(), body.size()) != 0) ++bad;
        }
      });
    }
    for (auto& t : checkers) t.join();
    lost += missing;
    corrupted = bad;
  }
  stop = true;
  double mib = static_cast<double>(o.size) * static_cast<double>(upload_ms.size()) / (1024.0 * 1024.0);
  std::printf(
      "{\"uploads\": %zu, \"seconds\": %.3f, \"mib_per_s\": %.1f, \"upload_p50_ms\": %.1f, \"upload_p99_ms\": %.1f, "
      "\"create_p50_ms\": %.1f, \"create_p99_ms\": %.1f, \"errors\": %d, \"lost\": %d, \"corrupted\": %d, "
      "\"first_login_s\": %.2f}\n",
      upload_ms.size(), seconds, mib / seconds, percentile(upload_ms, 0.5), percentile(upload_ms, 0.99),
      percentile(create_ms, 0.5), percentile(create_ms, 0.99), errors.load(), lost, corrupted, warm_seconds);
  // _Exit does not flush stdio buffers, so without this the result could be lost when stdout is a
  // pipe or file.
  std::fflush(stdout);
  std::_Exit(0);  // the sink's detached threads are not waited for
}
