// An archive on its way to storage: a file without a name until it is stored whole, so
// that a crash at any point leaves nothing to clean up and nothing half-written to see.
#pragma once

#include <cstdint>
#include <string>

namespace quillbeam::server {

class StagingFile {
 public:
  // An unnamed file in `directory`; where the file system cannot make one, a named
  // ".part" file that is removed again on every path but publish().
  explicit StagingFile(const std::string& directory);
  ~StagingFile();
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;

  void write(const void* data, std::size_t size);
  std::int64_t size() const { return size_; }
  int fd() const { return fd_; }
  // Flushes the contents to the disk and gives the file the name `path` (in the same
  // file system), which must not exist yet.
  void publish(const std::string& path);

 private:
  int fd_ = -1;
  std::string named_;  // the fallback's temporary name
  std::int64_t size_ = 0;
};

// Flushes a directory's entries (a rename or link into it) to the disk.
void sync_directory(const std::string& directory);

}  // namespace quillbeam::server
