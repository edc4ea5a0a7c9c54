# The archive and support sources compiled for libFuzzer with clang, shared by the
# archive fuzz targets. They are built here rather than taken from qb_archive because
# clang 14 needs the stand-in headers of compat/ for std::expected and
# std::source_location, and the sanitizer coverage flags.
include_guard(GLOBAL)

set(QB_FUZZ_FLAGS -g -O1 -fsanitize=address,undefined -fno-sanitize-recover=undefined)
file(GLOB _qb_fuzz_support_sources ${PROJECT_SOURCE_DIR}/src/support/*.cc)
file(GLOB _qb_fuzz_archive_sources ${PROJECT_SOURCE_DIR}/src/archive/*.cc)
add_library(qb_fuzz_archive STATIC ${_qb_fuzz_support_sources} ${_qb_fuzz_archive_sources})
target_include_directories(qb_fuzz_archive BEFORE PUBLIC ${CMAKE_CURRENT_LIST_DIR}/compat)
target_include_directories(qb_fuzz_archive PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(qb_fuzz_archive PUBLIC QUILLBEAM_CHECKING=1)
target_compile_options(qb_fuzz_archive PUBLIC ${QB_FUZZ_FLAGS} PRIVATE -fsanitize=fuzzer-no-link)
target_link_options(qb_fuzz_archive PUBLIC -fsanitize=address,undefined)
target_link_libraries(qb_fuzz_archive PUBLIC PkgConfig::SODIUM PkgConfig::ZSTD PkgConfig::LIBARCHIVE
    fmt::fmt-header-only spdlog::spdlog_header_only Threads::Threads ${CMAKE_DL_LIBS})

# quillbeam_archive_fuzzer(NAME SOURCE): a libFuzzer binary in the top build directory.
function(quillbeam_archive_fuzzer name source)
  add_executable(${name} ${source})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE qb_fuzz_archive)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
endfunction()
