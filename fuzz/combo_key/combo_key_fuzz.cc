// Decoding a combo key from arbitrary text: it must never crash, and whatever it accepts
// must be exactly the key its first 52 characters spell.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "archive/combo_key.h"

using namespace quillbeam::archive;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = decode_combo_key(text);
  if (!decoded) {
    if (decoded.error().outer().empty()) std::abort();
    return 0;
  }
  if (size < kComboKeyTextLength) std::abort();
  unsigned char secret[kComboKeyBytes];
  std::copy(decoded->key.begin(), decoded->key.end(), secret);
  std::copy(decoded->nonce_prefix.begin(), decoded->nonce_prefix.end(), secret + kKeyBytes);
  char encoded[kComboKeyTextLength + 1];
  sodium_bin2base64(encoded, sizeof encoded, secret, sizeof secret, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  if (text.substr(0, kComboKeyTextLength) != std::string_view(encoded, kComboKeyTextLength)) std::abort();
  return 0;
}
