/*
 * Decides from a URL's text alone whether a request may go out, and assembles the PEM text for its
 * trust check. Plain http passes only for a loopback host, and no name is resolved to find that
 * out. The PEM text is put together on each call, while the user's file, or the error from loading
 * it, is kept in one process-wide object filled on first use.
 */
#include "service/transport_policy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "service/trusted_roots.h"

namespace quillbeam::service {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

bool is_loopback(const std::string& host) {
  if (iequals(host, "localhost")) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

struct UserCa {
  std::once_flag once;
  // An empty string means no extra file was named; an error stays, so later calls fail the same
  // way without rereading.
  Result<std::string> roots = std::string();
};
UserCa& USER_CA = *new UserCa;

Result<std::string> read_file(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return support::fail(Error::from_errno(errno));
  std::string out;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close() may overwrite errno.
      int e = errno;
      ::close(fd);
      return support::fail(Error::from_errno(e));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    // Checked after each chunk, so an endless file such as /dev/zero cannot grow the string
    // without bound.
    if (out.size() > (16u << 20)) {
      ::close(fd);
      return support::fail("larger than 16 MiB");
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<void> check_transport(std::string_view url) {
  std::size_t colon = url.find("://");
  // Without "://" the scheme is empty and refused below, so colon + 3 is computed only from a real
  // position.
  std::string scheme(url.substr(0, colon == std::string_view::npos ? 0 : colon));
  if (iequals(scheme, "https")) return {};
  if (!iequals(scheme, "http")) {
    return support::fail("the report service address must start with https:// (or http:// on this machine)");
  }
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find_first_of("\\ \t\r\n") != std::string_view::npos) {
    return support::fail("the report service address is not a plain URL");
  }
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string host;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return support::fail("the report service address is not a plain URL");
    // An IPv6 address has colons of its own, so the brackets delimit it: [::1]:8080 gives ::1.
    host = std::string(authority.substr(1, close - 1));
  } else {
    host = std::string(authority.substr(0, authority.find(':')));
  }
  if (is_loopback(host)) return {};
  return support::fail(fmt::format(
      "plain http:// is accepted only for a report service on this machine (localhost, 127.0.0.0/8, ::1): "
      "use https:// for {}",
      host));
}

Result<std::string> trusted_roots_with_user_ca() {
  std::call_once(USER_CA.once, [] {
    const char* path = std::getenv("QUILLBEAM_CA_FILE");
    if (path == nullptr || *path == '\0') return;
    auto contents = read_file(path);
    if (!contents) {
      USER_CA.roots = support::fail(contents.error().context(fmt::format("cannot read QUILLBEAM_CA_FILE {}", path)));
    } else if (contents->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      USER_CA.roots = support::fail(fmt::format("QUILLBEAM_CA_FILE {} holds no PEM certificate", path));
    } else {
      USER_CA.roots = std::move(*contents);
    }
  });
  if (!USER_CA.roots) return support::fail(USER_CA.roots.error());
  std::string roots(trusted_roots_pem());
  if (!USER_CA.roots->empty()) {
    // Keeps the user's first PEM line off the bundle's last one.
    roots += "\n";
    roots += *USER_CA.roots;
  }
  return roots;
}

}  // namespace quillbeam::service
