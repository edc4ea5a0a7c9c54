// Chunked authenticated encryption of an archive's payload. The payload is cut into
// 1000-byte chunks, each sealed with ChaCha20-Poly1305 under a nonce made of the combo
// key's prefix, the chunk's index and a last-chunk flag, so a reordered, dropped or
// truncated chunk fails authentication instead of decrypting into something shorter.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "support/error.h"
#include "support/unique_fd.h"

namespace quillbeam::archive {

inline constexpr std::size_t kChunkBytes = 1000;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kSealedChunkBytes = kChunkBytes + kTagBytes;

inline constexpr std::string_view kEncryptionFailure = "encryption failure";
inline constexpr std::string_view kDecryptionFailure = "decryption failure";
inline constexpr std::string_view kDecryptionFailureLastChunk = "decryption failure, last chunk";

// Receives each sealed chunk in order; an error ends the encryption with that error.
using ChunkSink = std::function<Result<void>(std::span<const unsigned char>)>;

// Seals the non-empty `payload` chunk by chunk into `sink`.
Result<void> encrypt_v1(std::string_view combo_key, std::span<const unsigned char> payload, const ChunkSink& sink);

// Opens the sealed chunks from `input_fd`'s current position to the end of the file and
// returns an anonymous temporary file holding the payload, positioned at its start. The
// file lives in `scratch_directory` when one is given, else among the temporary files.
Result<support::UniqueFd> decrypt_v1(std::string_view combo_key, int input_fd,
                                     const std::filesystem::path& scratch_directory = {});

}  // namespace quillbeam::archive
