/*
 * Keeps keys and jobs in one SQLite database and uploaded archives as files under reports/. Store
 * methods that run statements hold one mutex, since they share a single connection. An upload runs
 * through FileSink: bytes go to a staging file, commit publishes it under a fresh name, and
 * record_upload then points the job's row at that name. A download goes from the row to the file
 * name to an open descriptor in FileSource. Files that were published but never recorded are swept
 * when the store is opened.
 */
#include "server/sqlite_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "server/secrets.h"
#include "server/staging_file.h"

namespace quillbeam::server {
namespace {

// Runs at every open. IF NOT EXISTS leaves existing tables as they are, so a column added here
// does not reach an older database. In jobs, uploaded and storage stay NULL until record_upload
// sets both together.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS keys (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  access_key TEXT NOT NULL UNIQUE,
  secret_hash TEXT NOT NULL,
  created INTEGER NOT NULL,
  revoked INTEGER
);
CREATE TABLE IF NOT EXISTS jobs (
  id TEXT PRIMARY KEY,
  key_id INTEGER NOT NULL REFERENCES keys(id),
  name TEXT,
  created INTEGER NOT NULL,
  download_digest BLOB NOT NULL UNIQUE,
  sealed_download_key BLOB NOT NULL,
  uploaded INTEGER,
  size INTEGER NOT NULL DEFAULT 0,
  storage TEXT
);
CREATE INDEX IF NOT EXISTS jobs_by_key ON jobs(key_id, created);
)sql";

// Files a crashed upload linked in but never recorded are removed once they are this
// old, so that another server on the same directory can finish its own commit first.
constexpr Millis kOrphanAge = 10 * 60 * 1000;

class Db {
 public:
  explicit Db(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
      std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw StoreError(fmt::format("cannot open {}: {}", path, why));
    }
    sqlite3_busy_timeout(db_, 10'000);
    exec("PRAGMA journal_mode=WAL");
    // Each commit reaches the disk: a report the service said it stored survives a
    // power cut, not only a crash of the service.
    exec("PRAGMA synchronous=FULL");
    // SQLite by default leaves foreign keys unchecked until a connection asks for it; without this
    // a job could name a key that does not exist.
    exec("PRAGMA foreign_keys=ON");
    exec(kSchema);
  }
  ~Db() { sqlite3_close(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  void exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      std::string why = error ? error : "unknown error";
      sqlite3_free(error);
      throw StoreError("database error: " + why);
    }
  }
  sqlite3* get() const { return db_; }
  [[noreturn]] void fail() const { throw StoreError(std::string("database error: ") + sqlite3_errmsg(db_)); }

 private:
  sqlite3* db_ = nullptr;
};

// A prepared statement, finalised when it goes out of scope. Parameters count from 1 and columns
// from 0. The store's methods declare it after the lock guard, so it is destroyed before the mutex
// is released.
class Statement {
 public:
  Statement(Db& db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db.get(), sql, -1, &stmt_, nullptr) != SQLITE_OK) db.fail();
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int i, std::string_view text) {
    check(sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bind_blob(int i, const void* data, std::size_t size) {
    check(sqlite3_bind_blob(stmt_, i, data, static_cast<int>(size), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bind(int i, std::int64_t value) {
    check(sqlite3_bind_int64(stmt_, i, value));
    return *this;
  }
  Statement& bind_optional(int i, const std::optional<std::string>& text) {
    if (text) return bind(i, std::string_view(*text));
    check(sqlite3_bind_null(stmt_, i));
    return *this;
  }
  // True while there is a row.
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    if (rc == SQLITE_CONSTRAINT) throw StoreError(std::string("constraint: ") + sqlite3_errmsg(db_.get()));
    db_.fail();
  }
  std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
  bool null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  std::string text(int col) const {
    // Serves TEXT and BLOB columns alike: the length comes from SQLite, so zero bytes inside a
    // sealed key survive. NULL and an empty value both give an empty string; null() tells them
    // apart.
    const auto* p = sqlite3_column_blob(stmt_, col);
    return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) db_.fail();
  }
  Db& db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// The order is fixed by the column numbers in read_key; change both together.
constexpr const char* kKeyColumns = "id, name, access_key, secret_hash, created, revoked";
KeyRecord read_key(const Statement& s) {
  KeyRecord k;
  k.id = s.integer(0);
  k.name = s.text(1);
  k.access_key = s.text(2);
  k.secret_hash = s.text(3);
  k.created = s.integer(4);
  if (!s.null(5)) k.revoked = s.integer(5);
  return k;
}

// read_job relies on this order. The storage name is left out, as JobRecord has no field for it;
// open_report asks for it separately.
constexpr const char* kJobColumns = "id, key_id, name, created, sealed_download_key, uploaded, size";
JobRecord read_job(const Statement& s) {
  JobRecord j;
  j.id = s.text(0);
  j.key_id = s.integer(1);
  if (!s.null(2)) j.name = s.text(2);
  j.created = s.integer(3);
  j.sealed_download_key = s.text(4);
  if (!s.null(5)) j.uploaded = s.integer(5);
  j.size = s.integer(6);
  return j;
}

void make_directory(const std::string& path) {
  // An existing directory is the normal case after the first start. Only the last path component
  // is created, so the parent must exist.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    throw StoreError(fmt::format("cannot create {}: {}", path, std::strerror(errno)));
  }
}

class FileSource : public ReportSource {
 public:
  FileSource(int fd, std::int64_t size) : fd_(fd), size_(size) {}
  ~FileSource() override { ::close(fd_); }
  std::int64_t size() const override { return size_; }
  std::size_t read(void* buffer, std::size_t capacity) override {
    for (;;) {
      ssize_t n = ::read(fd_, buffer, capacity);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw StoreError(fmt::format("cannot read a stored archive: {}", std::strerror(errno)));
      return static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  std::int64_t size_;
};

class SqliteStore;

// Refers to the store without owning it, so the store must outlive the sink. Dropped without
// commit, it leaves the cleaning up to StagingFile's destructor.
class FileSink : public UploadSink {
 public:
  FileSink(SqliteStore& store, std::string job_id, const std::string& directory)
      : store_(store), job_id_(std::move(job_id)), file_(directory) {}
  void write(const void* data, std::size_t size) override { file_.write(data, size); }
  Outcome commit(Millis at) override;

 private:
  SqliteStore& store_;
  std::string job_id_;
  StagingFile file_;
};

class SqliteStore : public Store {
 public:
  // The comma expression creates the data directory before the database opens, because SQLite
  // creates the file but not its directory.
  explicit SqliteStore(const std::string& data_dir)
      : reports_dir_(data_dir + "/reports"), db_((make_directory(data_dir), data_dir + "/quillbeam.db")) {
    make_directory(reports_dir_);
  }

  KeyRecord add_key(const std::string& name, const std::string& access_key, const std::string& secret_hash) override {
    std::lock_guard lock(mutex_);
    Statement s(db_, "INSERT INTO keys(name, access_key, secret_hash, created) VALUES (?, ?, ?, ?) RETURNING id, created");
    Millis now = now_millis();
    s.bind(1, name).bind(2, access_key).bind(3, secret_hash).bind(4, now);
    KeyRecord k{0, name, access_key, secret_hash, now, std::nullopt};
    try {
      if (s.step()) k.id = s.integer(0);
      // The first step returns the RETURNING row; the insert commits only once the statement has
      // run to its end.
      while (s.step()) {
      }
    } catch (const StoreError&) {
      throw StoreError(fmt::format("a key named \"{}\" exists already", name));
    }
    return k;
  }

  std::vector<KeyRecord> list_keys() override {
    std::lock_guard lock(mutex_);
    Statement s(db_, fmt::format("SELECT {} FROM keys ORDER BY id", kKeyColumns).c_str());
    std::vector<KeyRecord> out;
    while (s.step()) out.push_back(read_key(s));
    return out;
  }

  bool revoke_key(const std::string& name) override {
    std::lock_guard lock(mutex_);
    // The NULL test keeps the first revocation time: a second call changes no row and returns
    // false.
    Statement s(db_, "UPDATE keys SET revoked = ? WHERE name = ? AND revoked IS NULL");
    s.bind(1, now_millis()).bind(2, name);
    s.step();
    // The count belongs to the connection's latest change, so it has to be read under the same
    // lock.
    return sqlite3_changes(db_.get()) > 0;
  }

  std::optional<KeyRecord> find_key(const std::string& access_key) override {
    std::lock_guard lock(mutex_);
    // Revoked keys are found too; the caller has to look at the revoked field.
    Statement s(db_, fmt::format("SELECT {} FROM keys WHERE access_key = ?", kKeyColumns).c_str());
    s.bind(1, access_key);
    if (!s.step()) return std::nullopt;
    return read_key(s);
  }

  // Ignores the record's uploaded and size, so a new job starts as not uploaded with size 0. A
  // repeated id or digest breaks a uniqueness rule and throws.
  void create_job(const JobRecord& job, const Digest& digest) override {
    std::lock_guard lock(mutex_);
    Statement s(db_,
                "INSERT INTO jobs(id, key_id, name, created, download_digest, sealed_download_key) "
                "VALUES (?, ?, ?, ?, ?, ?)");
    s.bind(1, job.id).bind(2, job.key_id).bind_optional(3, job.name).bind(4, job.created);
    s.bind_blob(5, digest.data(), digest.size());
    s.bind_blob(6, job.sealed_download_key.data(), job.sealed_download_key.size());
    s.step();
  }

  std::optional<JobRecord> find_job(const std::string& id) override {
    std::lock_guard lock(mutex_);
    Statement s(db_, fmt::format("SELECT {} FROM jobs WHERE id = ?", kJobColumns).c_str());
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    return read_job(s);
  }

  std::vector<JobRecord> list_jobs(std::int64_t key_id) override {
    std::lock_guard lock(mutex_);
    Statement s(db_, fmt::format("SELECT {} FROM jobs WHERE key_id = ? ORDER BY created, id", kJobColumns).c_str());
    s.bind(1, key_id);
    std::vector<JobRecord> out;
    while (s.step()) out.push_back(read_job(s));
    return out;
  }

  std::optional<JobRecord> find_report(const Digest& digest) override {
    std::lock_guard lock(mutex_);
    Statement s(db_,
                fmt::format("SELECT {} FROM jobs WHERE download_digest = ? AND uploaded IS NOT NULL", kJobColumns).c_str());
    s.bind_blob(1, digest.data(), digest.size());
    if (!s.step()) return std::nullopt;
    return read_job(s);
  }

  // Touches no row, so an unknown or already filled job comes to light only in commit.
  std::unique_ptr<UploadSink> begin_upload(const std::string& job_id) override {
    return std::make_unique<FileSink>(*this, job_id, reports_dir_);
  }

  std::unique_ptr<ReportSource> open_report(const std::string& job_id) override {
    std::string storage;
    {
      std::lock_guard lock(mutex_);
      Statement s(db_, "SELECT storage FROM jobs WHERE id = ? AND uploaded IS NOT NULL");
      s.bind(1, job_id);
      if (!s.step()) throw StoreError("no stored archive for a job that has one");
      storage = s.text(0);
    }
    std::string path = reports_dir_ + "/" + storage;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw StoreError(fmt::format("cannot open a stored archive: {}", std::strerror(errno)));
    struct stat info {};
    ::fstat(fd, &info);
    return std::make_unique<FileSource>(fd, info.st_size);
  }

  // The file is already in place under its own name; the record makes it the job's.
  UploadSink::Outcome record_upload(const std::string& job_id, const std::string& storage, std::int64_t size,
                                    Millis at) {
    std::lock_guard lock(mutex_);
    // The NULL test settles a race between two uploads of one job: the first changes one row, the
    // second changes none and gets AlreadyUploaded. An id without a job also changes none.
    Statement s(db_, "UPDATE jobs SET uploaded = ?, size = ?, storage = ? WHERE id = ? AND uploaded IS NULL");
    s.bind(1, at).bind(2, size).bind(3, storage).bind(4, job_id);
    s.step();
    return sqlite3_changes(db_.get()) > 0 ? UploadSink::Outcome::Stored : UploadSink::Outcome::AlreadyUploaded;
  }

  const std::string& reports_dir() const { return reports_dir_; }

  // Removes archive files that no job refers to: left by a crash between linking a
  // file in and recording it.
  void remove_orphans() {
    std::set<std::string> known;
    {
      // The names are read before the directory is listed, so a file recorded in between is
      // missing from the set; its recent modification time is what keeps it.
      std::lock_guard lock(mutex_);
      Statement s(db_, "SELECT storage FROM jobs WHERE storage IS NOT NULL");
      while (s.step()) known.insert(s.text(0));
    }
    DIR* dir = ::opendir(reports_dir_.c_str());
    if (dir == nullptr) return;
    Millis now = now_millis();
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == ".." || known.count(name)) continue;
      std::string path = reports_dir_ + "/" + name;
      struct stat info {};
      if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      // Cut to whole seconds. Against the limit of 600,000 ms, a published file changed 11 minutes
      // ago has an age of at least 660,000 and goes, while one changed 5 minutes ago stays.
      Millis modified = static_cast<Millis>(info.st_mtim.tv_sec) * 1000;
      bool part = name.size() > 5 && name.ends_with(".part");
      if (part || now - modified > kOrphanAge) ::unlink(path.c_str());
    }
    ::closedir(dir);
  }

 private:
  std::string reports_dir_;
  std::mutex mutex_;
  Db db_;
};

UploadSink::Outcome FileSink::commit(Millis at) {
  // The random suffix gives two uploads of the same job different names, so neither gets in the
  // way of the other's file.
  std::string storage = job_id_ + "." + random_token(9);
  std::string path = store_.reports_dir() + "/" + storage;
  // Publishing comes before recording: a crash in between leaves a stray file, while the other
  // order could leave a row naming a file that does not exist.
  file_.publish(path);
  auto outcome = store_.record_upload(job_id_, storage, file_.size(), at);
  if (outcome != Outcome::Stored) ::unlink(path.c_str());
  return outcome;
}

}  // namespace

std::unique_ptr<Store> open_sqlite_store(const std::string& data_dir) {
  auto store = std::make_unique<SqliteStore>(data_dir);
  // Runs before the caller gets the store, so none of this store's own uploads can be under way.
  store->remove_orphans();
  return store;
}

}  // namespace quillbeam::server
