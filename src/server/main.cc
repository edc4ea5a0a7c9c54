// quillbeam-server: the self-hosted report service.
//   quillbeam-server serve --data DIR [--listen HOST:PORT] [--database URL] [--tls-cert F --tls-key F] ...
//   quillbeam-server keys add|list|revoke (--data DIR | --database URL) [NAME]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "server/http_server.h"
#include "server/secrets.h"
#include "server/store.h"

namespace {

using namespace quillbeam::server;

constexpr const char* kUsage = R"(usage:
  quillbeam-server serve --data DIR [--listen HOST:PORT] [--database URL]
                         [--tls-cert FILE --tls-key FILE] [--max-upload-size BYTES]
                         [--rate-limit PER_SECOND[/BURST]] [--threads N]
  quillbeam-server keys add (--data DIR | --database URL) NAME
  quillbeam-server keys list (--data DIR | --database URL)
  quillbeam-server keys revoke (--data DIR | --database URL) NAME

The store is SQLite inside --data unless --database names a PostgreSQL server
(postgresql://...); the URL may come from QUILLBEAM_SERVER_DATABASE instead, which
keeps its password out of the process list. --listen defaults to 127.0.0.1:8080.
BYTES takes a K, M or G suffix (powers of 1024); the default is 2G.
)";

// Marks a mistake in the command line: main prints the message with the usage text and exits with
// 2, while other exceptions give the message alone and exit with 1.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Arguments {
  std::vector<std::string> positional;
  std::string data_dir;
  std::string database_url;
  ServeOptions serve;
};

// std::stoll reports in used how many characters it read, and what remains must be empty or one
// suffix letter. For 512M it reads 512, used is 3, the shift is 20 and the result is 536870912.
std::int64_t parse_size(const std::string& text) {
  std::size_t used = 0;
  long long value = 0;
  try {
    value = std::stoll(text, &used);
  } catch (const std::exception&) {
    throw UsageError("not a size: " + text);
  }
  std::string suffix = text.substr(used);
  int shift = 0;
  if (suffix == "K" || suffix == "k") shift = 10;
  else if (suffix == "M" || suffix == "m") shift = 20;
  else if (suffix == "G" || suffix == "g") shift = 30;
  else if (!suffix.empty()) throw UsageError("not a size: " + text);
  // Checked before shifting, so the result can't pass 2^62 and overflow. With G the bound is 2^62
  // >> 30, or 2^32, so 4294967296G is the largest size accepted. Zero and negative sizes are
  // refused as well.
  if (value <= 0 || value > (std::int64_t{1} << 62) >> shift) throw UsageError("size out of range: " + text);
  return static_cast<std::int64_t>(value) << shift;
}

double parse_number(const std::string& text, const char* what) {
  try {
    std::size_t used = 0;
    double v = std::stod(text, &used);
    // Trailing characters and negative values throw into the handler below, so they get the same
    // message as text that std::stod can't read.
    if (used != text.size() || v < 0) throw std::invalid_argument(text);
    return v;
  } catch (const std::exception&) {
    throw UsageError(fmt::format("not a valid {}: {}", what, text));
  }
}

Arguments parse(int argc, char** argv, int first) {
  Arguments a;
  // Read before the options so that --database, when given, replaces the value from the
  // environment.
  if (const char* url = std::getenv("QUILLBEAM_SERVER_DATABASE"); url != nullptr && *url != '\0') {
    a.database_url = url;
  }
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument and moves i past it, so the loop never tests it as an option: a
    // value may itself begin with dashes.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--data") a.data_dir = value();
    else if (arg == "--database") a.database_url = value();
    else if (arg == "--listen") a.serve.listen = value();
    else if (arg == "--tls-cert") a.serve.tls_cert = value();
    else if (arg == "--tls-key") a.serve.tls_key = value();
    else if (arg == "--max-upload-size") a.serve.max_upload_bytes = parse_size(value());
    else if (arg == "--threads") a.serve.io_threads = static_cast<int>(parse_number(value(), "thread count"));
    else if (arg == "--rate-limit") {
      std::string v = value();
      auto slash = v.find('/');
      // 50/200 gives a rate of 50 and a burst of 200. Without a slash, substr(0, npos) is the
      // whole text and the burst is four times the rate but at least 1: 10 gives 40, 0.1 gives 1.
      a.serve.rate_per_second = parse_number(v.substr(0, slash), "rate");
      a.serve.rate_burst = slash == std::string::npos ? std::max(1.0, a.serve.rate_per_second * 4)
                                                      : parse_number(v.substr(slash + 1), "burst");
    } else if (arg == "--") {
      // After a bare -- the rest is positional, which lets a key name start with two dashes. The
      // inner loop shares i, so the outer one ends too.
      for (++i; i < argc; ++i) a.positional.push_back(argv[i]);
    } else if (arg.starts_with("--")) {
      throw UsageError("unknown option " + arg);
    } else {
      a.positional.push_back(arg);
    }
  }
  return a;
}

void check_key_name(const std::string& name) {
  if (name.empty() || name.size() > 64) throw UsageError("a key name has 1 to 64 characters");
  // The unsigned type matters: as signed char, bytes from 0x80 up would be negative, fall below
  // 0x21 and make non-ASCII UTF-8 names fail.
  for (unsigned char c : name) {
    if (c < 0x21 || c == 0x7f) throw UsageError("a key name has no spaces or control characters");
  }
}

int keys_command(const Arguments& a) {
  if (a.positional.empty()) throw UsageError("keys takes add, list or revoke");
  const std::string& what = a.positional[0];
  auto store = open_store(a.data_dir, a.database_url);
  if (what == "add") {
    if (a.positional.size() != 2) throw UsageError("keys add takes one NAME");
    check_key_name(a.positional[1]);
    std::string access_key = "QB" + random_token(15);
    std::string secret = random_token(32);
    // Stored before printing, so that if the store refuses the key, no credentials are shown that
    // would not work.
    store->add_key(a.positional[1], access_key, hash_secret(secret));
    std::printf("access key: %s\naccess secret: %s\n", access_key.c_str(), secret.c_str());
    std::fprintf(stderr, "The secret is shown only now: the service keeps only a hash of it.\n");
    return 0;
  }
  if (what == "list") {
    if (a.positional.size() != 1) throw UsageError("keys list takes no NAME");
    auto keys = store->list_keys();
    std::printf("%-24s %-24s %-24s %s\n", "NAME", "ACCESS KEY", "CREATED", "STATUS");
    for (const auto& k : keys) {
      std::string status = k.revoked ? "revoked " + rfc3339(*k.revoked) : "active";
      std::printf("%-24s %-24s %-24s %s\n", k.name.c_str(), k.access_key.c_str(), rfc3339(k.created).c_str(),
                  status.c_str());
    }
    return 0;
  }
  if (what == "revoke") {
    if (a.positional.size() != 2) throw UsageError("keys revoke takes one NAME");
    // A false result isn't a usage mistake, so it exits with 1 and leaves the usage text out.
    if (!store->revoke_key(a.positional[1])) {
      std::fprintf(stderr, "quillbeam-server: no active key named \"%s\"\n", a.positional[1].c_str());
      return 1;
    }
    std::printf("revoked %s\n", a.positional[1].c_str());
    return 0;
  }
  throw UsageError("keys takes add, list or revoke");
}

int serve_command(Arguments a) {
  if (!a.positional.empty()) throw UsageError("serve takes no positional arguments");
  if (a.data_dir.empty() && a.database_url.empty()) throw UsageError("serve needs --data DIR or --database URL");
  // The store must outlive serve, which gets a plain reference; the pointer is released after
  // serve has returned.
  auto store = open_store(a.data_dir, a.database_url);
  return serve(a.serve, *store);
}

}  // namespace

int main(int argc, char** argv) {
  auto logger = spdlog::stderr_logger_mt("quillbeam-server");
  spdlog::set_default_logger(logger);
  spdlog::set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %l %v", spdlog::pattern_time_type::utc);
  spdlog::set_level(spdlog::level::info);
  // Comes after set_level so that a level set in the SPDLOG_LEVEL environment variable overrides
  // info.
  spdlog::cfg::load_env_levels();
  if (argc < 2 || std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
    // Help asked for by flag is a success on standard output; a call with no arguments is an error
    // on standard error with status 2.
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  try {
    init_secrets();
    std::string command = argv[1];
    if (command == "serve") return serve_command(parse(argc, argv, 2));
    if (command == "keys") return keys_command(parse(argc, argv, 2));
    throw UsageError("unknown command " + command);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "quillbeam-server: %s\n\n%s", e.what(), kUsage);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillbeam-server: %s\n", e.what());
    return 1;
  }
}
