/*
 * Builds a tar stream and compresses it as it arrives into one zstd frame held in memory; nothing
 * reaches the output descriptor before finish. Each add_file sends a header, the contents and zero
 * padding through compress into the shared Compressor. finish takes the Compressor away, ends the
 * tar and the frame, writes the magic and hands the frame to encrypt_v1, whose sink appends each
 * sealed chunk. A null compressor_ therefore marks a used-up archiver, which add_file and finish
 * both assert against.
 */
#include "archive/archiver_v1.h"

#include <sodium.h>
#include <zstd.h>

#include <array>

#include "archive/encryption.h"
#include "archive/file_io.h"
#include "archive/tar_header.h"
#include "support/failure.h"

namespace quillbeam::archive {
namespace {

Error zstd_error(std::size_t code) { return Error(ErrorKind::Other, ZSTD_getErrorName(code)); }

constexpr std::array<char, kTarBlockBytes> kZeroBlock{};

}  // namespace

// The level-19 stream and the growing in-memory frame it writes.
struct ArchiverV1::Compressor {
  ZSTD_CCtx* context = nullptr;
  std::vector<unsigned char> frame;
  // Bytes of `frame` that hold real output. The rest is room for zstd to write into, so
  // frame.size() is not the compressed length until finish trims it.
  std::size_t used = 0;

  ~Compressor() { ZSTD_freeCCtx(context); }

  // Runs one compression step; ZSTD_e_end repeats until the frame is complete.
  Result<void> run(std::string_view bytes, ZSTD_EndDirective directive) {
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    for (;;) {
      std::size_t room = ZSTD_CStreamOutSize();
      // Doubling keeps repeated growth cheap: a full 1,000,000-byte frame becomes 2,000,000.
      // Resizing can move the bytes, so `out` is built afresh from frame.data() on each pass.
      if (frame.size() - used < room) frame.resize(std::max(frame.size() * 2, used + room));
      ZSTD_outBuffer out{frame.data() + used, frame.size() - used, 0};
      std::size_t rc = ZSTD_compressStream2(context, &out, &in, directive);
      if (ZSTD_isError(rc)) return support::fail(zstd_error(rc));
      used += out.pos;
      // With ZSTD_e_continue the step ends once the input is consumed, though zstd may still hold
      // some of it back. With ZSTD_e_end the return code is what remains to be flushed, so only 0
      // means the frame is closed.
      bool done = directive == ZSTD_e_end ? rc == 0 : in.pos == in.size;
      if (done) return {};
    }
  }
};

ArchiverV1::ArchiverV1(int output_fd, std::string combo_key, std::unique_ptr<Compressor> compressor)
    : output_fd_(output_fd), combo_key_(std::move(combo_key)), compressor_(std::move(compressor)) {}

ArchiverV1::ArchiverV1(ArchiverV1&&) noexcept = default;
ArchiverV1& ArchiverV1::operator=(ArchiverV1&&) noexcept = default;

ArchiverV1::~ArchiverV1() {
  if (!combo_key_.empty()) sodium_memzero(combo_key_.data(), combo_key_.size());
}

Result<ArchiverV1> ArchiverV1::create(int output_fd, std::string combo_key) {
  auto compressor = std::make_unique<Compressor>();
  compressor->context = ZSTD_createCCtx();
  if (compressor->context == nullptr) {
    return support::fail(Error(ErrorKind::Other, "cannot create the zstd compressor"));
  }
  std::size_t rc = ZSTD_CCtx_setParameter(compressor->context, ZSTD_c_compressionLevel, kCompressionLevel);
  if (ZSTD_isError(rc)) return support::fail(zstd_error(rc));
  compressor->frame.resize(kInitialCompressedCapacity);
  return ArchiverV1(output_fd, std::move(combo_key), std::move(compressor));
}

Result<void> ArchiverV1::compress(std::string_view bytes) {
  return compressor_->run(bytes, ZSTD_e_continue);
}

Result<void> ArchiverV1::add_file(std::string_view path, std::string_view contents) {
  QB_ASSERT(compressor_ != nullptr, "add_file on a finished archiver");
  auto header = make_tar_header(path, contents.size(), tar_mtime_now());
  if (!header) return support::fail(std::move(header.error()));
  std::string_view header_bytes(reinterpret_cast<const char*>(header->data()), header->size());
  if (auto r = compress(header_bytes); !r) return r;
  if (auto r = compress(contents); !r) return r;
  // Tar contents fill whole 512-byte blocks: 700 bytes need 324 zeros before the next header can
  // start.
  return compress(std::string_view(kZeroBlock.data(), tar_padding(contents.size())));
}

Result<void> ArchiverV1::finish() && {
  QB_ASSERT(compressor_ != nullptr, "finish on a finished archiver");
  std::unique_ptr<Compressor> compressor = std::move(compressor_);
  std::string_view zero_block(kZeroBlock.data(), kZeroBlock.size());
  // Two zero blocks mark the end of a tar archive; the second one also closes the zstd frame.
  if (auto r = compressor->run(zero_block, ZSTD_e_continue); !r) return r;
  if (auto r = compressor->run(zero_block, ZSTD_e_end); !r) return r;
  compressor->frame.resize(compressor->used);

  auto magic = std::span(reinterpret_cast<const unsigned char*>(kMagicV1.data()), kMagicV1.size());
  if (auto r = write_all(output_fd_, magic); !r) return r;
  int fd = output_fd_;
  // Raw descriptor writes leave nothing buffered in this process, so once the last
  // chunk is written the archive is complete for any reader of the file.
  return encrypt_v1(combo_key_, compressor->frame,
                    [fd](std::span<const unsigned char> chunk) { return write_all(fd, chunk); });
}

}  // namespace quillbeam::archive
