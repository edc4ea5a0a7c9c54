// Helpers shared by the archive tests: a scratch directory, files in memory, and a
// hand-written tar writer that can produce entries our own writer never would
// (links, "..", absolute paths) to attack the unpacker with.
#pragma once

#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/unique_fd.h"

namespace quillbeam::archive::testing {

// A fixed, valid combo key, and another one that differs.
inline constexpr std::string_view kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUm";
inline constexpr std::string_view kOtherKey = "JiUkIyIhIB8eHRwbGhkYFxYVFBMSERAPDg0MCwoJCAcGBQQDAgEA";

class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::filesystem::path root_;
};

// Bytes as a span, and back.
std::span<const unsigned char> bytes_of(std::string_view s);
std::string text_of(std::span<const unsigned char> b);

// An anonymous read-write file holding `contents`, positioned at its start.
support::UniqueFd file_with(std::string_view contents);
std::string read_all(int fd);

// Every regular file below `dir`, by relative path, with its contents.
std::map<std::string, std::string> read_tree(const std::filesystem::path& dir);
// Every entry below `dir` (any type), by relative path.
std::vector<std::string> list_tree(const std::filesystem::path& dir);

// One ustar entry with the given name, contents, type flag, link name and mode.
std::string tar_entry(std::string_view name, std::string_view contents, char type = '0',
                      std::string_view link = "", unsigned mode = 0644);
inline std::string tar_end() { return std::string(1024, '\0'); }

std::string zstd_compress(std::string_view data);
std::string zstd_decompress(std::string_view frame);

// "ZEB1" and the sealed chunks of `payload` under `key`.
std::string seal_archive(std::string_view payload, std::string_view key = kKey);
// The sealed stream alone, without the magic.
std::string seal_stream(std::string_view payload, std::string_view key = kKey);

}  // namespace quillbeam::archive::testing
