# Shared helpers for the project's targets.

set(MORVEX_WARNINGS -Wall -Wextra -Werror)
if(MORVEX_SANITIZE)
  # -O1: sanitized code at -O0 is twice the size on disk and slower, and finds nothing more.
  add_compile_options(-O1 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Build-time constants: version, short commit and build time (UTC, to the minute).
execute_process(COMMAND git rev-parse --short=7 HEAD
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE MORVEX_COMMIT
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _git_rc)
if(NOT _git_rc EQUAL 0 OR MORVEX_COMMIT STREQUAL "")
  set(MORVEX_COMMIT "0000000")
endif()
string(TIMESTAMP MORVEX_BUILD_TIME "%Y-%m-%d %H:%M UTC" UTC)

# morvex_library(NAME [SOURCES ...] [LIBS ...] [PUBLIC_LIBS ...])
function(morvex_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;PUBLIC_LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${MORVEX_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_LIBS})
endfunction()

# morvex_program(target): the application's own executables; a build with
# MORVEX_BUILD_PROGRAMS off (the sanitizer build) makes them only when asked by name.
function(morvex_program target)
  if(NOT MORVEX_BUILD_PROGRAMS)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# morvex_test(NAME SOURCES ... LIBS ... LABEL unit|integration|e2e [WRAPPER script]
#             [TIMEOUT s] [PROPERTIES prop value ...])
# Registers each GoogleTest case with CTest under the given label. With WRAPPER the whole
# binary runs as one CTest entry through the wrapper script (used for tests that need a
# private D-Bus session or another service around them).
function(morvex_test name)
  cmake_parse_arguments(A "" "LABEL;WRAPPER;TIMEOUT" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  if(NOT A_LABEL IN_LIST MORVEX_TEST_LABELS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${MORVEX_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(A_WRAPPER)
    add_test(NAME ${name} COMMAND ${A_WRAPPER} $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT} ${A_PROPERTIES})
  else()
    gtest_discover_tests(${name} PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT} ${A_PROPERTIES}
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
