/*
 * Keeps access keys, jobs and uploaded archives in PostgreSQL behind the Store interface. Store
 * calls borrow a connection from a shared pool through with_connection, which turns failures into
 * StoreError and hands the connection back. Changes run in a transaction that takes effect at its
 * commit; lookups run without one. An upload gathers in a staging file and is copied into a large
 * object when its sink commits, and a source later reads that object back in pieces. Sinks and
 * sources refer to the store's pool, so they must be gone before the store is destroyed.
 */
#include "server/postgres_store.h"

#include <unistd.h>

#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <pqxx/pqxx>

#include "server/staging_file.h"

namespace quillbeam::server {
namespace {

// Any number of service instances may start at once against one database: the schema is
// created under this advisory lock.
constexpr long long kSchemaLock = 0x71756c6c62656d31;  // "qullbem1"

// Run at each start, so the statements must stay repeatable. IF NOT EXISTS leaves an existing
// table as it is: a column added here does not reach a database that already has the table.
// uploaded and archive stay NULL until an upload commits.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS quillbeam_keys (
  id BIGSERIAL PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  access_key TEXT NOT NULL UNIQUE,
  secret_hash TEXT NOT NULL,
  created BIGINT NOT NULL,
  revoked BIGINT
);
CREATE TABLE IF NOT EXISTS quillbeam_jobs (
  id UUID PRIMARY KEY,
  key_id BIGINT NOT NULL REFERENCES quillbeam_keys(id),
  name TEXT,
  created BIGINT NOT NULL,
  download_digest BYTEA NOT NULL UNIQUE,
  sealed_download_key BYTEA NOT NULL,
  uploaded BIGINT,
  size BIGINT NOT NULL DEFAULT 0,
  archive OID
);
CREATE INDEX IF NOT EXISTS quillbeam_jobs_by_key ON quillbeam_jobs(key_id, created);
)sql";

// Archives go into large objects a piece at a time, so neither side holds a whole one.
constexpr std::size_t kPiece = 1024 * 1024;

// Connections are opened on demand up to a limit and reused; one that broke is dropped.
class ConnectionPool {
 public:
  ConnectionPool(std::string url, std::size_t limit) : url_(std::move(url)), limit_(limit) {}

  // Owns a borrowed connection and returns it from the destructor, also when an exception unwinds.
  // Copying is deleted so that a connection can't be returned twice; take can still return a Lease
  // by value because it is built in place.
  class Lease {
   public:
    Lease(ConnectionPool& pool, std::unique_ptr<pqxx::connection> c) : pool_(pool), c_(std::move(c)) {}
    ~Lease() { pool_.give_back(std::move(c_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    pqxx::connection& operator*() { return *c_; }

   private:
    ConnectionPool& pool_;
    std::unique_ptr<pqxx::connection> c_;
  };

  Lease take() {
    std::unique_lock lock(mutex_);
    // Waits without a time limit until a connection is idle or there is room to open another.
    ready_.wait(lock, [&] { return !idle_.empty() || open_ < limit_; });
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(c));
    }
    // The slot is claimed before unlocking, so that others can use the pool during a slow connect
    // without passing the limit. With a limit of 24 and 23 open, the first caller makes it 24 and
    // a second one waits.
    ++open_;
    lock.unlock();
    try {
      return Lease(*this, connect());
    } catch (...) {
      // A failed connect must release its slot, or the pool would shrink for good. The woken
      // waiter can then try to connect itself.
      lock.lock();
      --open_;
      ready_.notify_one();
      throw;
    }
  }

  std::unique_ptr<pqxx::connection> connect() {
    try {
      return std::make_unique<pqxx::connection>(url_);
    } catch (const std::exception& e) {
      // libpq's message names the host and user, never the password.
      throw StoreError(fmt::format("cannot connect to PostgreSQL: {}", e.what()));
    }
  }

 private:
  void give_back(std::unique_ptr<pqxx::connection> c) {
    std::lock_guard lock(mutex_);
    if (c && c->is_open()) {
      idle_.push_back(std::move(c));
    } else {
      --open_;
    }
    // Needed in both cases: a waiter can go on with either the idle connection or the freed slot.
    ready_.notify_one();
  }

  std::string url_;
  std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::unique_ptr<pqxx::connection>> idle_;
  // Counts idle and lent connections and those still being opened, so it can exceed idle_.size().
  // Guarded by mutex_, as is idle_.
  std::size_t open_ = 0;
};

// Runs `body` with a pooled connection, mapping database errors to StoreError.
template <class F>
auto with_connection(ConnectionPool& pool, F&& body) {
  try {
    // Declared outside body, so a transaction local to body ends first, rolling back if it was not
    // committed, and only then does the connection return to the pool.
    auto lease = pool.take();
    return body(*lease);
  } catch (const StoreError&) {
    throw;
  } catch (const pqxx::unique_violation& e) {
    // add_key recognises a duplicate by the word this message starts with, so the two must change
    // together. This handler must also stay ahead of the general one, which would catch the same
    // exception.
    throw StoreError(std::string("constraint: ") + e.what());
  } catch (const std::exception& e) {
    throw StoreError(std::string("database error: ") + e.what());
  }
}

pqxx::binarystring bytes(const void* data, std::size_t size) { return pqxx::binarystring(data, size); }

// Copies the bytes out, so the string stays valid after the query result is gone.
std::string blob(const pqxx::field& f) {
  pqxx::binarystring b(f);
  return std::string(b.str());
}

// read_key picks fields by position, so this order and its indices must change together.
constexpr const char* kKeyColumns = "id, name, access_key, secret_hash, created, revoked";
KeyRecord read_key(const pqxx::row& r) {
  KeyRecord k;
  k.id = r[0].as<std::int64_t>();
  k.name = r[1].as<std::string>();
  k.access_key = r[2].as<std::string>();
  k.secret_hash = r[3].as<std::string>();
  k.created = r[4].as<std::int64_t>();
  if (!r[5].is_null()) k.revoked = r[5].as<std::int64_t>();
  return k;
}

// The order must match the indices in read_job. The id is cast to text because JobRecord holds it
// as a string.
constexpr const char* kJobColumns = "id::text, key_id, name, created, sealed_download_key, uploaded, size";
JobRecord read_job(const pqxx::row& r) {
  JobRecord j;
  j.id = r[0].as<std::string>();
  j.key_id = r[1].as<std::int64_t>();
  if (!r[2].is_null()) j.name = r[2].as<std::string>();
  j.created = r[3].as<std::int64_t>();
  j.sealed_download_key = blob(r[4]);
  if (!r[5].is_null()) j.uploaded = r[5].as<std::int64_t>();
  j.size = r[6].as<std::int64_t>();
  return j;
}

class PostgresStore;

// write touches only the staging file, so a slow upload holds no pooled connection; one is
// borrowed in commit, once the data is complete.
class LargeObjectSink : public UploadSink {
 public:
  LargeObjectSink(ConnectionPool& pool, std::string job_id, const std::string& staging)
      : pool_(pool), job_id_(std::move(job_id)), file_(staging) {}
  void write(const void* data, std::size_t size) override { file_.write(data, size); }

  // One transaction takes the job's row, writes the large object and records it: until
  // it commits, no other session sees any of it, and a crash rolls all of it back.
  Outcome commit(Millis at) override {
    return with_connection(pool_, [&](pqxx::connection& c) {
      pqxx::work w(c);
      auto row = w.exec_params("SELECT uploaded FROM quillbeam_jobs WHERE id = $1::uuid FOR UPDATE", job_id_);
      // FOR UPDATE makes a second commit for the same job wait for the first, then find uploaded
      // set and stop here. A missing job gives the same outcome.
      if (row.empty() || !row[0][0].is_null()) return Outcome::AlreadyUploaded;
      auto oid = w.exec_params1("SELECT lo_create(0)")[0].as<long long>();
      std::vector<char> piece(kPiece);
      std::int64_t offset = 0;
      // Each step moves on by what pread returned, which may be less than a piece. A file of 2.5
      // MiB usually goes in at offsets 0, 1048576 and 2097152, the last piece having 524288 bytes.
      while (offset < file_.size()) {
        ssize_t n = ::pread(file_.fd(), piece.data(), piece.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 before the expected size means the file is short. Throwing abandons the
        // transaction, which removes the large object along with it.
        if (n <= 0) throw StoreError(fmt::format("cannot read a staged archive: {}", n < 0 ? std::strerror(errno) : "short"));
        w.exec_params("SELECT lo_put($1::oid, $2::bigint, $3)", oid, offset, bytes(piece.data(), static_cast<std::size_t>(n)));
        offset += n;
      }
      w.exec_params("UPDATE quillbeam_jobs SET uploaded = $1, size = $2, archive = $3::oid WHERE id = $4::uuid", at,
                    file_.size(), oid, job_id_);
      w.commit();
      return Outcome::Stored;
    });
  }

 private:
  ConnectionPool& pool_;
  std::string job_id_;
  StagingFile file_;
};

// Borrows a connection for each read rather than for the whole download, so a slow client doesn't
// tie one up between pieces.
class LargeObjectSource : public ReportSource {
 public:
  LargeObjectSource(ConnectionPool& pool, long long oid, std::int64_t size) : pool_(pool), oid_(oid), size_(size) {}
  std::int64_t size() const override { return size_; }
  std::size_t read(void* buffer, std::size_t capacity) override {
    if (offset_ >= size_) return 0;
    auto want = static_cast<std::int64_t>(std::min(capacity, kPiece));
    // Keeps the request within the recorded size. With a size of 2.5 MiB, an offset of 2 MiB and a
    // large buffer, want drops from 1048576 to 524288.
    want = std::min(want, size_ - offset_);
    std::string got = with_connection(pool_, [&](pqxx::connection& c) {
      pqxx::nontransaction n(c);
      return blob(n.exec_params1("SELECT lo_get($1::oid, $2::bigint, $3::int)", oid_, offset_, want)[0]);
    });
    std::memcpy(buffer, got.data(), got.size());
    offset_ += static_cast<std::int64_t>(got.size());
    return got.size();
  }

 private:
  ConnectionPool& pool_;
  long long oid_;
  std::int64_t size_;
  std::int64_t offset_ = 0;
};

class PostgresStore : public Store {
 public:
  PostgresStore(const std::string& url, std::string staging) : pool_(url, 24), staging_(std::move(staging)) {
    with_connection(pool_, [](pqxx::connection& c) {
      pqxx::work w(c);
      // CREATE TABLE IF NOT EXISTS can still fail when two sessions run it at once, so they take
      // turns. The lock belongs to the transaction and is released when it ends, even on failure.
      w.exec_params("SELECT pg_advisory_xact_lock($1)", kSchemaLock);
      w.exec(kSchema);
      w.commit();
      return 0;
    });
  }

  KeyRecord add_key(const std::string& name, const std::string& access_key, const std::string& secret_hash) override {
    try {
      return with_connection(pool_, [&](pqxx::connection& c) {
        pqxx::work w(c);
        Millis now = now_millis();
        auto r = w.exec_params1(
            "INSERT INTO quillbeam_keys(name, access_key, secret_hash, created) VALUES ($1, $2, $3, $4) RETURNING id",
            name, access_key, secret_hash, now);
        w.commit();
        return KeyRecord{r[0].as<std::int64_t>(), name, access_key, secret_hash, now, std::nullopt};
      });
    } catch (const StoreError& e) {
      // The name column is unique across revoked keys too, so revoking a key does not free its
      // name.
      if (std::string_view(e.what()).starts_with("constraint")) {
        throw StoreError(fmt::format("a key named \"{}\" exists already", name));
      }
      throw;
    }
  }

  std::vector<KeyRecord> list_keys() override {
    return with_connection(pool_, [&](pqxx::connection& c) {
      pqxx::nontransaction n(c);
      std::vector<KeyRecord> out;
      for (const auto& row : n.exec(fmt::format("SELECT {} FROM quillbeam_keys ORDER BY id", kKeyColumns))) {
        out.push_back(read_key(row));
      }
      return out;
    });
  }

  bool revoke_key(const std::string& name) override {
    return with_connection(pool_, [&](pqxx::connection& c) {
      pqxx::work w(c);
      // The NULL test keeps the first revocation time: revoking again matches no row and returns
      // false, just as an unknown name does.
      auto r = w.exec_params("UPDATE quillbeam_keys SET revoked = $1 WHERE name = $2 AND revoked IS NULL", now_millis(),
                             name);
      w.commit();
      return r.affected_rows() > 0;
    });
  }

  // Revoked keys are returned as well, so the caller must look at revoked before accepting one.
  std::optional<KeyRecord> find_key(const std::string& access_key) override {
    return with_connection(pool_, [&](pqxx::connection& c) -> std::optional<KeyRecord> {
      pqxx::nontransaction n(c);
      auto r = n.exec_params(fmt::format("SELECT {} FROM quillbeam_keys WHERE access_key = $1", kKeyColumns), access_key);
      if (r.empty()) return std::nullopt;
      return read_key(r[0]);
    });
  }

  void create_job(const JobRecord& job, const Digest& digest) override {
    with_connection(pool_, [&](pqxx::connection& c) {
      pqxx::work w(c);
      w.exec_params(
          "INSERT INTO quillbeam_jobs(id, key_id, name, created, download_digest, sealed_download_key) "
          "VALUES ($1::uuid, $2, $3, $4, $5, $6)",
          job.id, job.key_id, job.name ? job.name->c_str() : nullptr, job.created, bytes(digest.data(), digest.size()),
          bytes(job.sealed_download_key.data(), job.sealed_download_key.size()));
      w.commit();
      return 0;
    });
  }

  // An unknown id gives nullopt, but text that is not a UUID fails the cast in the query and
  // surfaces as StoreError.
  std::optional<JobRecord> find_job(const std::string& id) override {
    return with_connection(pool_, [&](pqxx::connection& c) -> std::optional<JobRecord> {
      pqxx::nontransaction n(c);
      auto r = n.exec_params(fmt::format("SELECT {} FROM quillbeam_jobs WHERE id = $1::uuid", kJobColumns), id);
      if (r.empty()) return std::nullopt;
      return read_job(r[0]);
    });
  }

  // Includes jobs still waiting for their upload. The id settles the order of jobs created in the
  // same millisecond.
  std::vector<JobRecord> list_jobs(std::int64_t key_id) override {
    return with_connection(pool_, [&](pqxx::connection& c) {
      pqxx::nontransaction n(c);
      std::vector<JobRecord> out;
      for (const auto& row : n.exec_params(
               fmt::format("SELECT {} FROM quillbeam_jobs WHERE key_id = $1 ORDER BY created, id", kJobColumns), key_id)) {
        out.push_back(read_job(row));
      }
      return out;
    });
  }

  // A digest whose job has no upload yet is treated as not found. The column is unique, so at most
  // one row can match.
  std::optional<JobRecord> find_report(const Digest& digest) override {
    return with_connection(pool_, [&](pqxx::connection& c) -> std::optional<JobRecord> {
      pqxx::nontransaction n(c);
      auto r = n.exec_params(
          fmt::format("SELECT {} FROM quillbeam_jobs WHERE download_digest = $1 AND uploaded IS NOT NULL", kJobColumns),
          bytes(digest.data(), digest.size()));
      if (r.empty()) return std::nullopt;
      return read_job(r[0]);
    });
  }

  std::unique_ptr<UploadSink> begin_upload(const std::string& job_id) override {
    return std::make_unique<LargeObjectSink>(pool_, job_id, staging_);
  }

  std::unique_ptr<ReportSource> open_report(const std::string& job_id) override {
    auto [oid, size] = with_connection(pool_, [&](pqxx::connection& c) {
      pqxx::nontransaction n(c);
      auto r = n.exec_params(
          "SELECT archive, size FROM quillbeam_jobs WHERE id = $1::uuid AND uploaded IS NOT NULL AND archive IS NOT NULL",
          job_id);
      // Throws rather than returning null, so callers should first make sure that the job has been
      // uploaded, as find_report does.
      if (r.empty()) throw StoreError("no stored archive for a job that has one");
      return std::pair(r[0][0].as<long long>(), r[0][1].as<std::int64_t>());
    });
    return std::make_unique<LargeObjectSource>(pool_, oid, size);
  }

 private:
  ConnectionPool pool_;
  std::string staging_;
};

}  // namespace

std::unique_ptr<Store> open_postgres_store(const std::string& url, const std::string& data_dir) {
  std::string staging = data_dir;
  // With the archives in the database, the directory is only for staging, so it may be left out:
  // TMPDIR is used if set and not empty, otherwise /tmp.
  if (staging.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    staging = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  return std::make_unique<PostgresStore>(url, staging);
}

}  // namespace quillbeam::server
