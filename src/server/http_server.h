// The report service over HTTP (or HTTPS): the client's two calls, the job list, the
// archive download and the web pages.
#pragma once

#include <cstdint>
#include <string>

#include "server/store.h"

namespace quillbeam::server {

struct ServeOptions {
  std::string listen = "127.0.0.1:8080";
  std::string tls_cert;
  std::string tls_key;
  // Where uploads are staged on their way into the store.
  std::string staging_dir;
  std::int64_t max_upload_bytes = std::int64_t{2} << 30;
  double rate_per_second = 50;
  double rate_burst = 200;
  int io_threads = 0;  // 0: one per core, at least two
  int store_threads = 8;
};

// Runs until SIGTERM or SIGINT, then finishes the requests in flight and returns the
// exit status. Prints "listening on <url>" on standard output once it accepts
// connections.
int serve(const ServeOptions& options, Store& store);

}  // namespace quillbeam::server
