// Where the service keeps its keys, its jobs and their archives. Every call blocks;
// the HTTP side runs them on its blocking pool. Errors are thrown (StoreError) and end
// the request with a server error.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillbeam::server {

struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Milliseconds since the epoch.
using Millis = std::int64_t;
Millis now_millis();
// RFC 3339 in UTC with millisecond precision.
std::string rfc3339(Millis at);

struct KeyRecord {
  std::int64_t id = 0;
  std::string name;
  std::string access_key;
  std::string secret_hash;
  Millis created = 0;
  std::optional<Millis> revoked;
};

struct JobRecord {
  std::string id;
  std::int64_t key_id = 0;
  std::optional<std::string> name;
  Millis created = 0;
  std::string sealed_download_key;
  std::optional<Millis> uploaded;
  std::int64_t size = 0;
};

using Digest = std::array<std::uint8_t, 32>;

// Receives one archive as it arrives. Nothing of it is visible until commit() returns
// Stored; a sink dropped without commit leaves nothing behind.
class UploadSink {
 public:
  virtual ~UploadSink() = default;
  virtual void write(const void* data, std::size_t size) = 0;
  enum class Outcome { Stored, AlreadyUploaded };
  // Makes the archive the job's report, unless the job got one meanwhile.
  virtual Outcome commit(Millis at) = 0;
};

// Reads one stored archive from its start.
class ReportSource {
 public:
  virtual ~ReportSource() = default;
  virtual std::int64_t size() const = 0;
  // Up to `capacity` bytes; 0 at the end.
  virtual std::size_t read(void* buffer, std::size_t capacity) = 0;
};

class Store {
 public:
  virtual ~Store() = default;

  // Fails when the name is taken.
  virtual KeyRecord add_key(const std::string& name, const std::string& access_key, const std::string& secret_hash) = 0;
  virtual std::vector<KeyRecord> list_keys() = 0;
  // False when no key of that name is active.
  virtual bool revoke_key(const std::string& name) = 0;
  virtual std::optional<KeyRecord> find_key(const std::string& access_key) = 0;

  virtual void create_job(const JobRecord& job, const Digest& download_digest) = 0;
  virtual std::optional<JobRecord> find_job(const std::string& id) = 0;
  virtual std::vector<JobRecord> list_jobs(std::int64_t key_id) = 0;
  // The uploaded job whose download key has this digest.
  virtual std::optional<JobRecord> find_report(const Digest& download_digest) = 0;

  virtual std::unique_ptr<UploadSink> begin_upload(const std::string& job_id) = 0;
  virtual std::unique_ptr<ReportSource> open_report(const std::string& job_id) = 0;
};

bool is_postgres_url(const std::string& url);

// "postgresql://..." or "postgres://..." opens PostgreSQL; otherwise the SQLite store
// in `data_dir` (created when missing).
std::unique_ptr<Store> open_store(const std::string& data_dir, const std::string& database_url);

}  // namespace quillbeam::server
