// The version-1 archive writer: a tar stream, compressed into one level-19 zstd frame
// held in memory, then written behind the magic "ZEB1" as ChaCha20-Poly1305 chunks.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archiver.h"

namespace quillbeam::archive {

inline constexpr std::string_view kMagicV1 = "ZEB1";
inline constexpr int kCompressionLevel = 19;
inline constexpr std::size_t kInitialCompressedCapacity = 1'000'000;

class ArchiverV1 final : public Archiver {
 public:
  // `output_fd` is borrowed: open for writing at its start, kept open by the caller.
  static Result<ArchiverV1> create(int output_fd, std::string combo_key);

  ArchiverV1(ArchiverV1&&) noexcept;
  ArchiverV1& operator=(ArchiverV1&&) noexcept;
  ~ArchiverV1() override;

  Result<void> add_file(std::string_view path, std::string_view contents) override;
  Result<void> finish() && override;

 private:
  struct Compressor;
  ArchiverV1(int output_fd, std::string combo_key, std::unique_ptr<Compressor> compressor);

  Result<void> compress(std::string_view bytes);

  int output_fd_;
  std::string combo_key_;
  std::unique_ptr<Compressor> compressor_;
};

}  // namespace quillbeam::archive
