/*
 * Creates the listening Unix socket for a path and checks which user is at the other end of a
 * connection.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ipc/child_process_manager.h"

namespace quillbeam::ipc {

Result<support::UniqueFd> listen_on(const std::string& path) {
  // Zero-filled, so the path copied below is already terminated; the length check keeps room for
  // that zero.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return support::fail("path must be shorter than SUN_LEN");
  std::memcpy(address.sun_path, path.data(), path.size());
  support::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return support::fail(Error::from_errno(errno));
  // bind creates the socket file and fails with EADDRINUSE if the path already exists.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return support::fail(Error::from_errno(errno));
  }
  if (::listen(fd.get(), kListenBacklog) != 0) return support::fail(Error::from_errno(errno));
  return fd;
}

Result<void> check_peer_is_our_user(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  // The kernel supplies these credentials, not the peer's messages; the uid must equal our
  // effective uid.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    return support::fail(Error::from_errno(errno));
  }
  if (credentials.uid != ::geteuid()) {
    return support::fail(Error(ErrorKind::PermissionDenied,
                               fmt::format("refusing a connection from uid {} (pid {})", credentials.uid,
                                           credentials.pid)));
  }
  return {};
}

}  // namespace quillbeam::ipc
