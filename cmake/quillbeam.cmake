# Every module is compiled twice: once for the checking build (-O2, debug info, every
# checking-only check, overflow traps) and once for the optimised build (-O3, LTO,
# checking-only checks compiled away). Unit tests link the checking flavour.

set(QUILLBEAM_COMMON_FLAGS -Wall -Wextra -Wno-missing-field-initializers
    -fno-semantic-interposition)
set(QUILLBEAM_CHECKING_FLAGS -O2 -g -DQUILLBEAM_CHECKING=1
    -fsanitize=signed-integer-overflow -fsanitize-undefined-trap-on-error)
set(QUILLBEAM_OPTIMISED_FLAGS -O3 -g -DQUILLBEAM_CHECKING=0 -DNDEBUG -flto=auto -fno-fat-lto-objects)

set_property(GLOBAL PROPERTY QUILLBEAM_MODULES "")

# The headers a module shows to the modules that declare it (and to itself): a directory
# of its own under the build tree, holding a link to its source directory (or, for a
# module that shares its directory, to just the HEADERS it names). Headers stay included
# as "module/header.h", but only through a declared dependency: an include of a module
# that is not among a target's DEPS (or theirs) is not found, and the build fails.
function(quillbeam_module_headers name headers out)
  get_filename_component(dir ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(root ${PROJECT_BINARY_DIR}/include/${name})
  if(headers)
    file(MAKE_DIRECTORY ${root}/${dir})
    foreach(header IN LISTS headers)
      file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${root}/${dir}/${header} SYMBOLIC)
    endforeach()
  else()
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${dir} SYMBOLIC)
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# quillbeam_module(NAME SOURCES ... [HEADERS ...] [DEPS module ...] [LIBS target ...] [PYTHON])
# HEADERS: only for a module that shares its directory with another; the default is the
# whole directory.
function(quillbeam_module name)
  cmake_parse_arguments(M "PYTHON" "" "SOURCES;HEADERS;DEPS;LIBS" ${ARGN})
  quillbeam_module_headers(${name} "${M_HEADERS}" include_root)
  foreach(flavour checking optimised)
    if(flavour STREQUAL "checking")
      set(target qb_${name})
      set(flags ${QUILLBEAM_CHECKING_FLAGS})
      set(suffix "")
    else()
      set(target qb_${name}_lto)
      set(flags ${QUILLBEAM_OPTIMISED_FLAGS})
      set(suffix "_lto")
    endif()
    add_library(${target} STATIC ${M_SOURCES})
    target_compile_options(${target} PRIVATE ${QUILLBEAM_COMMON_FLAGS} ${flags})
    target_include_directories(${target} PUBLIC ${include_root})
    if(M_PYTHON)
      target_include_directories(${target} PRIVATE ${PY37_INCLUDE})
    endif()
    if(flavour STREQUAL "checking")
      target_compile_definitions(${target} PUBLIC QUILLBEAM_CHECKING=1)
    else()
      target_compile_definitions(${target} PUBLIC QUILLBEAM_CHECKING=0)
    endif()
    foreach(dep IN LISTS M_DEPS)
      target_link_libraries(${target} PUBLIC qb_${dep}${suffix})
    endforeach()
    target_link_libraries(${target} PUBLIC ${M_LIBS})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY QUILLBEAM_MODULES ${name})
endfunction()

function(quillbeam_shared_libraries)
  get_property(modules GLOBAL PROPERTY QUILLBEAM_MODULES)
  set(version_script ${PROJECT_SOURCE_DIR}/src/startup/exports.map)
  foreach(flavour checking optimised)
    if(flavour STREQUAL "checking")
      set(lib quillbeam_core)
      set(suffix "")
      set(flags ${QUILLBEAM_CHECKING_FLAGS})
    else()
      set(lib quillbeam_core_lto)
      set(suffix "_lto")
      set(flags ${QUILLBEAM_OPTIMISED_FLAGS})
    endif()
    add_library(${lib} SHARED ${PROJECT_SOURCE_DIR}/src/startup/library_anchor.cc)
    target_compile_options(${lib} PRIVATE ${QUILLBEAM_COMMON_FLAGS} ${flags})
    set(whole "")
    foreach(m IN LISTS modules)
      list(APPEND whole qb_${m}${suffix})
    endforeach()
    # Whole archives: the exported entry points are not referenced by anything inside.
    target_link_libraries(${lib} PRIVATE -Wl,--whole-archive ${whole} -Wl,--no-whole-archive)
    # The C++ runtime goes in too (local, like everything the version script does not
    # name): a program that never loads it is spared loading and relocating it.
    target_link_options(${lib} PRIVATE ${flags} -Wl,--version-script=${version_script}
        -Wl,-z,nodelete -static-libstdc++ -static-libgcc
       )
    set_target_properties(${lib} PROPERTIES
        LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}
        LINK_DEPENDS ${version_script})
  endforeach()
endfunction()

# quillbeam_unit_test(NAME SOURCES ... DEPS module ...)
function(quillbeam_unit_test name)
  cmake_parse_arguments(T "PYTHON" "" "SOURCES;DEPS;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${QUILLBEAM_COMMON_FLAGS} -O1 -g)
  # Helpers the tests of several modules share.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/unit)
  foreach(dep IN LISTS T_DEPS)
    target_link_libraries(${name} PRIVATE qb_${dep})
  endforeach()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST)
endfunction()
