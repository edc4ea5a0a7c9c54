// Unpacking arbitrary bytes with a fixed key. Random bytes almost never authenticate,
// so when the first input byte is odd the rest is sealed with the key first and serves
// as the payload: that drives zstd, the tar reader and the extraction itself. After
// every run nothing may exist beside the target directory.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>

#include "archive/encryption.h"
#include "archive/file_io.h"
#include "archive/unpack.h"

using namespace quillbeam::archive;

namespace {

constexpr std::string_view kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUm";

const std::filesystem::path& scratch_root() {
  static const std::filesystem::path& root = *[] {
    std::string pattern = (std::filesystem::temp_directory_path() / "qb-fuzz-unpack-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return new std::filesystem::path(pattern);
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const unsigned char> rest(data + 1, size - 1);
  std::string archive;
  if ((data[0] & 1) != 0 && !rest.empty()) {
    archive = "ZEB1";
    auto sealed = encrypt_v1(kKey, rest, [&](std::span<const unsigned char> chunk) -> quillbeam::Result<void> {
      archive.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      return {};
    });
    if (!sealed) std::abort();
  } else {
    archive.assign(reinterpret_cast<const char*>(rest.data()), rest.size());
  }

  auto file = anonymous_temp_file();
  if (!file) std::abort();
  if (!write_all(file->get(), std::span(reinterpret_cast<const unsigned char*>(archive.data()), archive.size()))) {
    std::abort();
  }
  ::lseek(file->get(), 0, SEEK_SET);

  const auto& root = scratch_root();
  auto target = root / "target";
  auto result = unpack(kKey, file->get(), target);
  (void)result;

  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    if (entry.path().filename() != "target") {
      std::fprintf(stderr, "written outside the target: %s\n", entry.path().c_str());
      std::abort();
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(target, ec);
  return 0;
}
