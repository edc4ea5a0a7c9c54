// Descriptors the library keeps open live high in the descriptor table, above a floor,
// and are checked before each use. The kernel hands out the lowest free number, which
// is the one a program has just closed and is about to put something back on (a dup2
// onto its standard input): a number of ours there would be closed by the program's
// dup2, and our later close would close the program's file.
#pragma once

#include <sys/types.h>

#include <optional>

namespace quillbeam::support {

// The lowest number kept descriptors move to: half the soft descriptor limit, at most
// 1024, so that the program's own numbers stay free for it.
int descriptor_floor();

// A descriptor of ours and the identity of the file it was opened on.
class HeldDescriptor {
 public:
  HeldDescriptor() = default;
  HeldDescriptor(HeldDescriptor&& other) noexcept;
  HeldDescriptor& operator=(HeldDescriptor&& other) noexcept;
  HeldDescriptor(const HeldDescriptor&) = delete;
  HeldDescriptor& operator=(const HeldDescriptor&) = delete;
  // Closes only a descriptor that still names our file.
  ~HeldDescriptor() { close_if_ours(); }

  // Opens `path` (relative to `directory`, a descriptor or AT_FDCWD) close-on-exec and,
  // with a `floor` above 0, moves it to at least that number at once. Nothing when the
  // file cannot be opened, or no number at or above the floor is free.
  static std::optional<HeldDescriptor> open_at(int directory, const char* path, int flags, int floor);

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Whether the number still names the file we opened: the program may have closed it
  // and put one of its own files there.
  bool still_ours() const;
  void close_if_ours();
  // Lets go of the number without closing it (it is not ours any more).
  void forget() { fd_ = -1; }

 private:
  HeldDescriptor(int fd, dev_t device, ino_t inode) : fd_(fd), device_(device), inode_(inode) {}
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace quillbeam::support
