#include "support/high_descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>

namespace quillbeam::support {

int descriptor_floor() {
  static constinit std::atomic<int> floor{0};
  int value = floor.load(std::memory_order_relaxed);
  if (value == 0) {
    rlimit limit{};
    rlim_t soft = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    value = static_cast<int>(std::clamp<rlim_t>(soft / 2, 3, 1024));
    floor.store(value, std::memory_order_relaxed);
  }
  return value;
}

HeldDescriptor::HeldDescriptor(HeldDescriptor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), device_(other.device_), inode_(other.inode_) {}

HeldDescriptor& HeldDescriptor::operator=(HeldDescriptor&& other) noexcept {
  if (this != &other) {
    close_if_ours();
    fd_ = std::exchange(other.fd_, -1);
    device_ = other.device_;
    inode_ = other.inode_;
  }
  return *this;
}

std::optional<HeldDescriptor> HeldDescriptor::open_at(int directory, const char* path, int flags, int floor) {
  int low = ::openat(directory, path, flags | O_CLOEXEC);
  if (low < 0) return std::nullopt;
  struct stat opened {};
  if (::fstat(low, &opened) != 0) return std::nullopt;  // already closed by the program
  if (floor <= 0 || low >= floor) return HeldDescriptor(low, opened.st_dev, opened.st_ino);
  int high = ::fcntl(low, F_DUPFD_CLOEXEC, floor);
  HeldDescriptor moved(high, opened.st_dev, opened.st_ino);
  if (high < 0 || !moved.still_ours()) {
    // The program put its own file on the low number meanwhile (its dup2 closed ours):
    // what we hold now is a copy of the program's file, and the low number is its own.
    moved.forget();
    if (high >= 0) ::close(high);
    HeldDescriptor original(low, opened.st_dev, opened.st_ino);
    return std::nullopt;  // `original` closes the low number only if it is still ours
  }
  HeldDescriptor original(low, opened.st_dev, opened.st_ino);
  original.close_if_ours();
  return moved;
}

bool HeldDescriptor::still_ours() const {
  if (fd_ < 0) return false;
  struct stat now {};
  return ::fstat(fd_, &now) == 0 && now.st_dev == device_ && now.st_ino == inode_;
}

void HeldDescriptor::close_if_ours() {
  if (still_ours()) ::close(fd_);
  fd_ = -1;
}

}  // namespace quillbeam::support
