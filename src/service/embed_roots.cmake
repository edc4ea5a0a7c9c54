# Writes OUTPUT, a C++ source holding the bytes of INPUT (a PEM bundle) followed by a
# NUL, as the array the HTTP client hands to libcurl as its only trust store.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
if(hex_length EQUAL 0)
  message(FATAL_ERROR "root certificate bundle ${INPUT} is empty")
endif()
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Line breaks every 32 bytes keep the generated file readable by editors.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.
#include <cstddef>

namespace quillbeam::service::detail {
extern const unsigned char kTrustedRootsPem[] = {
${bytes}
0x00};
extern const std::size_t kTrustedRootsPemSize = ${size};
}  // namespace quillbeam::service::detail
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
