/*
 * Builds the 512-byte header block that precedes a file's contents in a tar stream. A path is
 * split into components, rejoined in canonical form and checked for length; size and time are then
 * range-checked before any byte is laid down. The checksum goes in last, since it covers the other
 * fields.
 */
#include "archive/tar_header.h"

#include <chrono>
#include <cstring>

#include <fmt/format.h>

namespace quillbeam::archive {
namespace {

// Eleven octal digits of three bits each hold 33 bits, so the largest value is 8589934591, one
// byte short of 8 GiB.
constexpr std::uint64_t kMaxOctal11 = (std::uint64_t{1} << 33) - 1;

// `digits` octal digits with leading zeros, then a zero byte.
void put_octal(unsigned char* field, std::size_t digits, std::uint64_t value) {
  // Fills from the last digit backwards: 420 with 11 digits becomes "00000000644". Higher bits
  // that do not fit are dropped silently, so callers check the range first.
  for (std::size_t i = digits; i-- > 0;) {
    field[i] = static_cast<unsigned char>('0' + (value & 7));
    value >>= 3;
  }
  field[digits] = 0;
}

Error invalid_path(std::string_view path, std::string_view why) {
  return Error(ErrorKind::InvalidData, fmt::format("cannot add \"{}\" to the archive: {}", path, why));
}

}  // namespace

// The returned views point into `path`, whose characters must outlive them.
std::optional<std::vector<std::string_view>> relative_path_components(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::nullopt;
  std::vector<std::string_view> components;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") return std::nullopt;
    components.push_back(component);
  }
  return components;
}

Result<std::string> tar_entry_name(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return support::fail(invalid_path(path, "path holds a NUL byte"));
  if (!path.empty() && path.front() == '/') return support::fail(invalid_path(path, "path must be relative"));
  const auto components = relative_path_components(path);
  // Absolute paths were turned away above, so ".." is the only cause left here.
  if (!components) return support::fail(invalid_path(path, "path must not contain \"..\""));
  std::string name;
  for (std::string_view component : *components) {
    if (!name.empty()) name += '/';
    name += component;
  }
  if (name.empty()) return support::fail(invalid_path(path, "path names no file"));
  // Measured on the canonical name, so dropped "." parts do not count. Exactly 100 bytes is
  // accepted and fills the field with no zero byte after it.
  if (name.size() > kTarNameBytes) return support::fail(invalid_path(path, "path is longer than 100 bytes"));
  return name;
}

Result<TarHeader> make_tar_header(std::string_view path, std::uint64_t size, std::uint64_t mtime) {
  auto name = tar_entry_name(path);
  if (!name) return support::fail(std::move(name.error()));
  if (size > kMaxOctal11) return support::fail(invalid_path(path, "file is too large for a tar entry"));
  if (mtime > kMaxOctal11) return support::fail(invalid_path(path, "time does not fit a tar header"));

  TarHeader h{};
  std::memcpy(h.data(), name->data(), name->size());
  put_octal(h.data() + 124, 11, size);
  put_octal(h.data() + 136, 11, mtime);
  std::memcpy(h.data() + 257, "ustar ", 6);
  std::memcpy(h.data() + 263, " ", 2);  // one space, then the zero byte
  // The checksum is summed with its own field read as eight spaces, so they must be in place
  // before the loop. The sum is at most 512 * 255 = 130560, which fits seven octal digits.
  std::memset(h.data() + 148, ' ', 8);
  std::uint64_t sum = 0;
  for (unsigned char b : h) sum += b;
  put_octal(h.data() + 148, 7, sum);
  return h;
}

std::uint64_t tar_mtime_now() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return seconds < 0 ? kFallbackMtime : static_cast<std::uint64_t>(seconds);
}

}  // namespace quillbeam::archive
