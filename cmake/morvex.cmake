# Shared helpers for the project's targets.
#
#   morvex_library(NAME SOURCES ... [LIBS ...] [PUBLIC_LIBS ...])
#   morvex_test(NAME SOURCES ... LIBS ... LABEL unit|integration|e2e [WRAPPER script] ...)
#   morvex_program(TARGET)
#
# Compile time: every library and test target compiles against one of two precompiled
# headers made once per build (the standard library, nlohmann json and fmt; for tests also
# GoogleTest and gMock), and a faster linker is used when one is installed; the sources of
# libraries and tests can be built as unity batches (MORVEX_UNITY). None of this changes what
# a call above has to say.

set(MORVEX_WARNINGS -Wall -Wextra -Werror)
# The sanitizer tree of scripts/setup.sh (clang): AddressSanitizer and UBSan on everything,
# plus, with MORVEX_FUZZ, the libraries instrumented for libFuzzer, so that its unit tests and
# its libFuzzer binaries link the same library objects. -O1: sanitized code at -O0 is twice the
# size on disk and slower, and finds nothing more.
option(MORVEX_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(MORVEX_FUZZ "Instrument the libraries for libFuzzer and build the fuzz targets (clang)" OFF)
# The ThreadSanitizer tree of `scripts/test.sh --deep` (clang): a few unit tests' binaries.
option(MORVEX_TSAN "Build with ThreadSanitizer" OFF)
if(MORVEX_TSAN AND (MORVEX_SANITIZE OR MORVEX_FUZZ))
  message(FATAL_ERROR "MORVEX_TSAN does not go with MORVEX_SANITIZE or MORVEX_FUZZ")
endif()
if(MORVEX_SANITIZE OR MORVEX_FUZZ)
  add_compile_options(-O1 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(MORVEX_TSAN)
  add_compile_options(-O1 -fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
# Options of the libraries (and of the precompiled header they use) only.
set(MORVEX_LIBRARY_OPTIONS "")
if(MORVEX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "MORVEX_FUZZ needs clang (CC=clang-16 CXX=clang++-16)")
  endif()
  set(MORVEX_LIBRARY_OPTIONS -fsanitize=fuzzer-no-link)
endif()

# Extra compile options of the test binaries and of their precompiled header only. The
# sanitizer tree of scripts/setup.sh compiles its tests at -O0: clang with AddressSanitizer
# takes about a quarter of the time over a test source that it takes at -O1, while the
# libraries under test stay at -O1. (Templates instantiated in both, such as the JSON parser,
# may then run as the tests' unoptimised copies: that tree runs slower, and its time-outs are
# longer.) The normal tree keeps one level for everything, as the application is built.
set(MORVEX_TEST_COMPILE_OPTIONS "" CACHE STRING
  "Compile options of the test binaries and their precompiled header (after the tree's own)")

# Test binaries made whatever their label (the sanitizer tree's integration tests).
set(MORVEX_EXTRA_TESTS "" CACHE STRING
  "Test targets this build makes even when their label is not in MORVEX_TEST_LABELS")

# On in the builds of scripts/setup.sh (and so in CI); off by default, so that a build dir
# configured by hand keeps sharing the compiler cache with trees built without it.
option(MORVEX_PCH "Precompile the heavy headers once for all library and test targets" OFF)
# Unity batches (on in the builds of scripts/setup.sh, so in CI) roughly halve the compile
# time of a clean build: the heavy templates are instantiated once per batch instead of once
# per source. A source whose file-local names clash with another source's of the same target
# is kept out of the batches with morvex_unity_apart() where the target is defined.
option(MORVEX_UNITY "Compile each library's and test's sources in unity batches" OFF)
set(MORVEX_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch of a target")
set(MORVEX_LINKER "auto" CACHE STRING
  "Linker for every target: auto (mold when installed, else the default), default, mold, lld, gold")

# Build-time constants: version, short commit and build time (UTC, to the minute).
execute_process(COMMAND git rev-parse --short=7 HEAD
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE MORVEX_COMMIT
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _git_rc)
if(NOT _git_rc EQUAL 0 OR MORVEX_COMMIT STREQUAL "")
  set(MORVEX_COMMIT "0000000")
endif()
string(TIMESTAMP MORVEX_BUILD_TIME "%Y-%m-%d %H:%M UTC" UTC)

# ---- linker ---------------------------------------------------------------------------------
# Linking the test binaries is a good part of a clean build; mold does it in a fraction of
# the time of GNU ld. Chosen once, for every target of the build.
set(_mvx_linker "${MORVEX_LINKER}")
if(_mvx_linker STREQUAL "auto")
  find_program(MORVEX_MOLD mold)
  if(MORVEX_MOLD)
    set(_mvx_linker mold)
  else()
    set(_mvx_linker default)
  endif()
endif()
if(NOT _mvx_linker STREQUAL "default")
  add_link_options(-fuse-ld=${_mvx_linker})
endif()
message(STATUS "Linker: ${_mvx_linker}")

# ---- compiler cache ---------------------------------------------------------------------------
# A compiler launcher given on the command line (ccache) is kept; without one, ccache is used
# when installed. Every tree shares one cache (MORVEX_CCACHE_DIR, in the user's cache folder,
# kept between runs), so a clone built again hits its earlier entries. Paths below the source
# tree are hashed relative to it and the build directory is not hashed, but CMake's unity
# batches and precompiled header include their sources by absolute path: a clone at another
# path misses on those (nearly every object) and fills the same cache. Precompiled headers need
# ccache's sloppiness for them, and with g++ -fpch-preprocess so that a cache miss still
# hashes the header it stands for.
if(NOT DEFINED CMAKE_CXX_COMPILER_LAUNCHER AND NOT DEFINED ENV{CMAKE_CXX_COMPILER_LAUNCHER}
   AND NOT MORVEX_NO_CCACHE)
  find_program(MORVEX_CCACHE ccache)
  if(MORVEX_CCACHE)
    set(CMAKE_C_COMPILER_LAUNCHER ${MORVEX_CCACHE})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${MORVEX_CCACHE})
  endif()
endif()
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_mvx_cache_home "$ENV{XDG_CACHE_HOME}")
else()
  set(_mvx_cache_home "$ENV{HOME}/.cache")
endif()
set(MORVEX_CCACHE_DIR "${_mvx_cache_home}/morvex/ccache" CACHE PATH
  "ccache's folder for the project's trees (empty: ccache's own setting)")
set(MORVEX_CCACHE_MAXSIZE "5G" CACHE STRING "Size bound of MORVEX_CCACHE_DIR")
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(_mvx_ccache_env "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}" "CCACHE_NOHASHDIR=true")
  if(MORVEX_CCACHE_DIR)
    list(APPEND _mvx_ccache_env "CCACHE_DIR=${MORVEX_CCACHE_DIR}" "CCACHE_MAXSIZE=${MORVEX_CCACHE_MAXSIZE}")
  endif()
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env ${_mvx_ccache_env} ${CMAKE_C_COMPILER_LAUNCHER})
  if(MORVEX_PCH)
    list(APPEND _mvx_ccache_env
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime")
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
    endif()
  endif()
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env ${_mvx_ccache_env} ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

# ---- precompiled headers ------------------------------------------------------------------
# Two carrier targets own the precompiled headers; every library and test reuses one of
# them. A reused header has to be built with the same options and definitions as its users,
# so each user also gets the carrier's usage requirements (fmt's FMT_SHARED, gtest's
# GTEST_HAS_PTHREAD). A header that cannot be used after all is only a warning: the compiler
# then reads the headers normally.
set(_mvx_pch_std
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque>
  <functional> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view>
  <thread> <unordered_map> <unordered_set> <utility> <variant> <vector>)

function(morvex_precompiled_headers)
  if(NOT MORVEX_PCH OR TARGET mvx_pch)
    return()
  endif()
  set(dir ${CMAKE_BINARY_DIR}/morvex_pch)
  file(CONFIGURE OUTPUT ${dir}/pch.cpp CONTENT "// carrier of the precompiled headers\n")

  # -pthread: clang keeps it in the header and refuses the header in a user compiled otherwise
  # (some pkg-config flags bring it), so the header and every user are compiled with it.
  add_library(mvx_pch_usage INTERFACE)
  target_link_libraries(mvx_pch_usage INTERFACE nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  target_compile_options(mvx_pch_usage INTERFACE -pthread)
  add_library(mvx_pch OBJECT ${dir}/pch.cpp)
  target_compile_options(mvx_pch PRIVATE ${MORVEX_WARNINGS} ${MORVEX_LIBRARY_OPTIONS})
  target_link_libraries(mvx_pch PRIVATE mvx_pch_usage)
  target_precompile_headers(mvx_pch PRIVATE ${_mvx_pch_std} <nlohmann/json.hpp> <fmt/format.h>)

  add_library(mvx_test_pch_usage INTERFACE)
  target_link_libraries(mvx_test_pch_usage INTERFACE mvx_pch_usage GTest::gmock GTest::gtest Threads::Threads)
  add_library(mvx_test_pch OBJECT ${dir}/pch.cpp)
  target_compile_options(mvx_test_pch PRIVATE ${MORVEX_WARNINGS} ${MORVEX_TEST_COMPILE_OPTIONS})
  target_link_libraries(mvx_test_pch PRIVATE mvx_test_pch_usage)
  target_precompile_headers(mvx_test_pch PRIVATE
    ${_mvx_pch_std} <nlohmann/json.hpp> <fmt/format.h> <gtest/gtest.h> <gmock/gmock.h>)
  # clang: no modification times of the headers in the precompiled header, so that one restored
  # by ccache is accepted (the headers it stands for are hashed by ccache anyway).
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(mvx_pch PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Xclang -fno-pch-timestamp>)
    target_compile_options(mvx_test_pch PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Xclang -fno-pch-timestamp>)
  endif()
endfunction()

# _morvex_use_pch(target carrier): compile `target` against the carrier's precompiled header.
function(_morvex_use_pch target carrier)
  if(NOT MORVEX_PCH OR NOT TARGET ${carrier})
    return()
  endif()
  target_link_libraries(${target} PRIVATE ${carrier}_usage)
  target_precompile_headers(${target} REUSE_FROM ${carrier})
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-error=invalid-pch>)
  # g++ 12 does not treat the standard library's inlined code as system-header code when it
  # comes from a precompiled header, so its known false positives on std::string copies
  # (-Warray-bounds, -Wstringop-overflow/-overread) show up in our sources. They stay
  # warnings; every other warning is still an error.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE
      -Wno-error=array-bounds -Wno-error=stringop-overflow -Wno-error=stringop-overread)
  endif()
endfunction()

# morvex_library(NAME [SOURCES ...] [LIBS ...] [PUBLIC_LIBS ...])
# Sources are compiled in unity batches (MORVEX_UNITY); see morvex_unity_apart().
function(morvex_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;PUBLIC_LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${MORVEX_WARNINGS} ${MORVEX_LIBRARY_OPTIONS})
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_LIBS})
  _morvex_use_pch(${name} mvx_pch)
  if(MORVEX_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${MORVEX_UNITY_BATCH_SIZE})
  endif()
endfunction()

# morvex_unity_apart(SOURCES...): sources of this directory's targets that are compiled on
# their own rather than in a unity batch, because a file-local name of theirs is also defined
# by another source of the same target (or a type of theirs uses one from an anonymous namespace).
function(morvex_unity_apart)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# morvex_program(target): the application's own executables; a build with
# MORVEX_BUILD_PROGRAMS off (the sanitizer build) makes them only when asked by name.
function(morvex_program target)
  if(NOT MORVEX_BUILD_PROGRAMS)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# morvex_test(NAME SOURCES ... LIBS ... LABEL unit|integration|e2e [WRAPPER script]
#             [TIMEOUT s] [TEST_PREFIX p] [PROPERTIES prop value ...])
# Registers each GoogleTest case with CTest under the given label (TEST_PREFIX before each
# case's name). With WRAPPER the whole binary runs as one CTest entry through the wrapper script
# (used for tests that need a private D-Bus session or another service around them); a wrapped
# binary that passes with every case it ran skipped counts as skipped, one with a failed case
# as failed (tests/support/skipped_as_77.sh). A label not in MORVEX_TEST_LABELS (unless NAME is
# in MORVEX_EXTRA_TESTS) makes no target: guard later uses of NAME with if(TARGET NAME). The
# time-out (default 60 s for unit tests, 300 s otherwise) is multiplied by
# MORVEX_TEST_TIMEOUT_FACTOR (the sanitizer trees run slower).
set(MORVEX_TEST_TIMEOUT_FACTOR 1 CACHE STRING "Factor of every test's time-out (sanitizer trees)")
function(morvex_test name)
  cmake_parse_arguments(A "" "LABEL;WRAPPER;TIMEOUT;TEST_PREFIX" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_TIMEOUT)
    if(A_LABEL STREQUAL "unit")
      set(A_TIMEOUT 60)
    else()
      set(A_TIMEOUT 300)
    endif()
  endif()
  math(EXPR A_TIMEOUT "${A_TIMEOUT} * ${MORVEX_TEST_TIMEOUT_FACTOR}")
  if(NOT A_LABEL IN_LIST MORVEX_TEST_LABELS AND NOT name IN_LIST MORVEX_EXTRA_TESTS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${MORVEX_WARNINGS} ${MORVEX_TEST_COMPILE_OPTIONS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  _morvex_use_pch(${name} mvx_test_pch)
  if(MORVEX_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${MORVEX_UNITY_BATCH_SIZE})
  endif()
  if(A_WRAPPER)
    add_test(NAME ${A_TEST_PREFIX}${name}
      COMMAND ${CMAKE_SOURCE_DIR}/tests/support/skipped_as_77.sh ${A_WRAPPER} $<TARGET_FILE:${name}>)
    set_tests_properties(${A_TEST_PREFIX}${name} PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT}
      SKIP_RETURN_CODE 77 ${A_PROPERTIES})
  else()
    gtest_discover_tests(${name} TEST_PREFIX "${A_TEST_PREFIX}"
      PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT} ${A_PROPERTIES}
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# morvex_fuzzer(NAME SOURCES ... LIBS ... CORPUS dir)
# A libFuzzer binary over LLVMFuzzerTestOneInput in SOURCES, built with clang only (the same
# target is replayed over CORPUS by a unit test in every build). The binaries go to <build>/fuzz/,
# each listed with its corpus in <build>/fuzz/fuzzers.txt, which scripts/fuzz.sh runs;
# `ninja morvex_fuzzers` makes them all.
if(NOT TARGET morvex_fuzzers)
  add_custom_target(morvex_fuzzers)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz/fuzzers.txt "")
endif()
function(morvex_fuzzer name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT MORVEX_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${MORVEX_WARNINGS} -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(morvex_fuzzers ${name})
  file(APPEND ${CMAKE_BINARY_DIR}/fuzz/fuzzers.txt "${name} ${A_CORPUS}\n")
endfunction()

# morvex_find_node(): MORVEX_NODE_EXECUTABLE, the Node.js (>= 20) that the encryption test peer
# runs on, as scripts/e2ee_peer/install.sh chooses it (the node on PATH when new enough, else
# Node.js 20 from npm in the cache folder, installed on first use). Unset when there is none.
function(morvex_find_node)
  if(MORVEX_NODE_EXECUTABLE)
    return()
  endif()
  execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/e2ee_peer/install.sh --node
    OUTPUT_VARIABLE node ERROR_VARIABLE err RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE TIMEOUT 600)
  if(rc EQUAL 0 AND EXISTS "${node}")
    set(MORVEX_NODE_EXECUTABLE "${node}" CACHE FILEPATH "Node.js (>= 20) of the encryption test peer" FORCE)
  else()
    message(STATUS "no Node.js >= 20: ${err}")
  endif()
endfunction()

# morvex_fuzz_target(NAME SOURCES ... LIBS ... CORPUS dir [MUTATIONS n])
# A fuzz target both ways: NAME_fuzzer, the libFuzzer binary (morvex_fuzzer, clang only), and
# NAME_fuzz_replay_test, a unit test that replays the corpus and n (default 2000) deterministic
# mutations of it through the same target in every build.
function(morvex_fuzz_target name)
  cmake_parse_arguments(A "" "CORPUS;MUTATIONS" "SOURCES;LIBS" ${ARGN})
  if(NOT A_MUTATIONS)
    set(A_MUTATIONS 2000)
  endif()
  morvex_fuzzer(${name}_fuzzer SOURCES ${A_SOURCES} LIBS ${A_LIBS} CORPUS ${A_CORPUS})
  morvex_test(${name}_fuzz_replay_test
    SOURCES ${A_SOURCES} ${CMAKE_SOURCE_DIR}/tests/support/fuzz_replay_test.cpp
    LIBS ${A_LIBS}
    LABEL unit
    TEST_PREFIX "${name}."
    TIMEOUT 120)
  if(TARGET ${name}_fuzz_replay_test)
    target_compile_definitions(${name}_fuzz_replay_test PRIVATE MVX_FUZZ_CORPUS="${A_CORPUS}"
                               MVX_FUZZ_MUTATIONS=${A_MUTATIONS})
  endif()
endfunction()
