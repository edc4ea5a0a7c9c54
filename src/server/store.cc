/*
 * Chooses the store from two settings, a database URL taking precedence over the data directory,
 * and provides the clock and the time format.
 */
#include "server/store.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "server/sqlite_store.h"
#ifdef QUILLBEAM_SERVER_POSTGRES
#include "server/postgres_store.h"
#endif

namespace quillbeam::server {

Millis now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string rfc3339(Millis at) {
  std::time_t seconds = static_cast<std::time_t>(at / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  // The tm fields count years from 1900 and months from 0. An input of 1500 gives
  // 1970-01-01T00:00:01.500Z.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(at % 1000));
}

bool is_postgres_url(const std::string& url) {
  return url.starts_with("postgresql://") || url.starts_with("postgres://");
}

std::unique_ptr<Store> open_store(const std::string& data_dir, const std::string& database_url) {
  if (!database_url.empty()) {
    // Any other non-empty value is refused instead of falling back to SQLite, so a mistyped URL
    // cannot quietly start a different store.
    if (!is_postgres_url(database_url)) throw StoreError("--database takes a postgresql:// URL");
#ifdef QUILLBEAM_SERVER_POSTGRES
    return open_postgres_store(database_url, data_dir);
#else
    throw StoreError("this build of the service has no PostgreSQL support");
#endif
  }
  if (data_dir.empty()) throw StoreError("give --data DIR (or --database URL)");
  return open_sqlite_store(data_dir);
}

}  // namespace quillbeam::server
