/*
 * Gives archive tests a temporary directory and converts between strings, descriptors, directory
 * trees, tar entries, zstd frames and sealed streams. Input for the unpacker is built outwards:
 * tar entries are joined, compressed, then sealed behind the magic. Output is checked the other
 * way, by decompressing a frame or reading an unpacked tree into a map. Failures inside the
 * helpers are mostly recorded as non-fatal test expectations, so a helper still returns a value
 * after one.
 */
#include "archive_fixture.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "archive/encryption.h"
#include "archive/file_io.h"

namespace quillbeam::archive::testing {

void ScratchDir::SetUp() {
  // mkdtemp replaces the X characters in place, so the pattern has to be a mutable string; `root_`
  // is set only once the directory exists.
  std::string pattern = (std::filesystem::temp_directory_path() / "qb-archive-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  root_ = pattern;
}

void ScratchDir::TearDown() {
  std::error_code ec;
  // Restore permissions first so a test that made something unreadable still cleans up.
  for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Changing permissions follows symlinks, so links are skipped to leave their targets alone. A
    // directory is visited before the iterator descends into it, so it is already accessible when
    // its entries are listed.
    if (!it->is_symlink()) std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                                        std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(root_, ec);
}

std::span<const unsigned char> bytes_of(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

std::string text_of(std::span<const unsigned char> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

support::UniqueFd file_with(std::string_view contents) {
  auto fd = anonymous_temp_file();
  EXPECT_TRUE(fd.has_value());
  EXPECT_TRUE(write_all(fd->get(), bytes_of(contents)).has_value());
  // Writing leaves the offset at the end; without the rewind a reader would see an empty file.
  EXPECT_EQ(::lseek(fd->get(), 0, SEEK_SET), 0);
  return std::move(*fd);
}

// Reads from the current offset, so callers position the descriptor first. A read error ends the
// loop like end of file and returns what was read so far.
std::string read_all(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::map<std::string, std::string> read_tree(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    files[std::filesystem::relative(e.path(), dir).generic_string()] = s.str();
  }
  return files;
}

std::vector<std::string> list_tree(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  // With the error code, a missing directory yields an empty list, where read_tree would throw.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    names.push_back(std::filesystem::relative(it->path(), dir).generic_string());
  }
  // Directory iteration order is unspecified, so sorting is what makes lists comparable.
  std::sort(names.begin(), names.end());
  return names;
}

std::string tar_entry(std::string_view name, std::string_view contents, char type, std::string_view link,
                      unsigned mode) {
  std::string h(512, '\0');
  // The name field holds 100 bytes: a longer name is cut, and one of exactly 100 has no
  // terminating NUL.
  std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  std::snprintf(h.data() + 100, 8, "%07o", mode);
  // Eleven octal digits and a NUL: 513 bytes of contents are written as "00000001001".
  std::snprintf(h.data() + 124, 12, "%011o", static_cast<unsigned>(contents.size()));
  std::snprintf(h.data() + 136, 12, "%011o", 1700000000u);
  h[156] = type;
  std::memcpy(h.data() + 157, link.data(), std::min<std::size_t>(link.size(), 100));
  std::memcpy(h.data() + 257, "ustar\0" "00", 8);
  // The checksum is defined over the header with its own field read as spaces, so the blanks go in
  // before summing, after all other fields are set. The digits and NUL then replace seven of the
  // eight.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  std::string entry = h + std::string(contents);
  // Rounds up to whole 512-byte blocks: 513 bytes of contents make 1025 with the header and grow
  // to 1536, while an entry without contents stays at 512.
  entry.resize((entry.size() + 511) / 512 * 512, '\0');
  return entry;
}

std::string zstd_compress(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

std::string zstd_decompress(std::string_view frame) {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  std::string out;
  std::string buffer(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  while (in.pos < in.size) {
    // A fresh output window on each pass makes `o.pos` the count of bytes just produced, so the
    // total size need not be known beforehand.
    ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
    std::size_t rc = ZSTD_decompressStream(d, &o, &in);
    EXPECT_FALSE(ZSTD_isError(rc));
    if (ZSTD_isError(rc)) break;
    out.append(buffer.data(), o.pos);
  }
  ZSTD_freeDCtx(d);
  return out;
}

std::string seal_stream(std::string_view payload, std::string_view key) {
  std::string out;
  auto r = encrypt_v1(key, bytes_of(payload), [&](std::span<const unsigned char> chunk) -> Result<void> {
    out += text_of(chunk);
    return {};
  });
  EXPECT_TRUE(r.has_value());
  return out;
}

std::string seal_archive(std::string_view payload, std::string_view key) {
  return "ZEB1" + seal_stream(payload, key);
}

}  // namespace quillbeam::archive::testing
