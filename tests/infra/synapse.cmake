# CTest fixture "synapse": a real Synapse homeserver on 127.0.0.1 for integration tests, with a
# fault proxy and a TLS + HTTP/2 reverse proxy (nginx-light) in front of it. Include once (include_guard), after enable_testing():
#
#   include(${CMAKE_SOURCE_DIR}/tests/infra/synapse.cmake)
#
# It defines:
#   MORVEX_SYNAPSE_STATE_DIR         state directory of the running stack (in the build tree)
#   MORVEX_SYNAPSE_TEST_PROPERTIES   test properties for tests that need the homeserver:
#       set_tests_properties(my_test PROPERTIES ${MORVEX_SYNAPSE_TEST_PROPERTIES})
#       gtest_discover_tests(my_test PROPERTIES LABELS integration ${MORVEX_SYNAPSE_TEST_PROPERTIES})
#     (FIXTURES_REQUIRED synapse, and ENVIRONMENT MORVEX_TEST_HS_DIR=<state dir>)
#   MORVEX_SYNAPSE_PROXY_TEST_PROPERTIES   the same plus a RESOURCE_LOCK on the stack's shared
#     fault proxy, for tests that set faults on it (tests may instead run their own proxy).
#
#   MORVEX_SYNAPSE_TLS_TEST_PROPERTIES and morvex_tls_run(): a second run over the TLS front.
#
# Files in $MORVEX_TEST_HS_DIR: base_url, server_name, shared_secret, proxy_url, tls_url,
# ca_file, stack.json (all of them as one JSON object), homeserver.log, proxy.log,
# tls/access.log.
include_guard(GLOBAL)

find_package(Python3 3.10 REQUIRED COMPONENTS Interpreter)

set(MORVEX_SYNAPSE_STATE_DIR ${CMAKE_BINARY_DIR}/synapse-state)
set(_morvex_infra_dir ${CMAKE_CURRENT_LIST_DIR})

# The servers stop with CTest as well when synapse_stop never runs (CTest killed).
# The first run also installs Synapse into the user's cache folder, hence the long time-out.
add_test(NAME synapse_start
  COMMAND ${Python3_EXECUTABLE} ${_morvex_infra_dir}/synapse_stack.py start
          ${MORVEX_SYNAPSE_STATE_DIR} --tls --stop-with-parent)
set_tests_properties(synapse_start PROPERTIES
  FIXTURES_SETUP synapse LABELS integration TIMEOUT 900)

add_test(NAME synapse_stop
  COMMAND ${Python3_EXECUTABLE} ${_morvex_infra_dir}/synapse_stack.py stop
          ${MORVEX_SYNAPSE_STATE_DIR})
set_tests_properties(synapse_stop PROPERTIES
  FIXTURES_CLEANUP synapse LABELS integration TIMEOUT 60)

set(MORVEX_SYNAPSE_TEST_PROPERTIES
  FIXTURES_REQUIRED synapse
  ENVIRONMENT MORVEX_TEST_HS_DIR=${MORVEX_SYNAPSE_STATE_DIR})
set(MORVEX_SYNAPSE_PROXY_TEST_PROPERTIES
  ${MORVEX_SYNAPSE_TEST_PROPERTIES} RESOURCE_LOCK synapse_fault_proxy)

# The same tests once more over the stack's TLS + HTTP/2 front (nginx before Synapse, a
# certificate of the stack's own CA), the way deployments are reached: the support code reads
# MORVEX_TEST_HS_TLS=1, points the clients at the front and trusts the stack's CA (see
# tests/platform/matrix/test_homeserver.h). Each test is registered again with the suffix
# ".tls"; FILTER (a --gtest_filter expression) would run a part of a suite only. Each run
# also proves that it went over the front on the product's own HTTP/2 path
# (tests/support/tls_front_check.h).
#
#   morvex_tls_run(mvx_sync_engine_integration_test TIMEOUT 240)
set(MORVEX_SYNAPSE_TLS_TEST_PROPERTIES
  ${MORVEX_SYNAPSE_TEST_PROPERTIES} ENVIRONMENT_MODIFICATION MORVEX_TEST_HS_TLS=set:1)
function(morvex_tls_run target)
  cmake_parse_arguments(A "" "FILTER;TIMEOUT" "PROPERTIES" ${ARGN})
  if(NOT TARGET ${target})
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  if(NOT A_FILTER)
    set(A_FILTER "*")
  endif()
  set(_check ${CMAKE_SOURCE_DIR}/tests/support/tls_front_check.cpp)
  target_sources(${target} PRIVATE ${_check})
  set_source_files_properties(${_check} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
  gtest_discover_tests(${target} TEST_SUFFIX .tls TEST_FILTER "${A_FILTER}" DISCOVERY_TIMEOUT 60
    EXTRA_ARGS --mvx-tls-run
    PROPERTIES LABELS integration TIMEOUT ${A_TIMEOUT} ${MORVEX_SYNAPSE_TLS_TEST_PROPERTIES} ${A_PROPERTIES})
endfunction()

# Smoke tests of the stack itself.
add_test(NAME synapse_smoke
  COMMAND ${Python3_EXECUTABLE} ${_morvex_infra_dir}/test_synapse_smoke.py)
add_test(NAME synapse_fault_proxy
  COMMAND ${Python3_EXECUTABLE} ${_morvex_infra_dir}/test_fault_proxy.py)
# (tests/infra/unittest_main.py: 77 when every case was skipped.)
set_tests_properties(synapse_smoke synapse_fault_proxy PROPERTIES
  LABELS integration TIMEOUT 120 SKIP_RETURN_CODE 77 ${MORVEX_SYNAPSE_TEST_PROPERTIES})

# The servers of the wrappers and of the fixture stop however their owner ends.
add_test(NAME stack_cleanup
  COMMAND ${Python3_EXECUTABLE} ${_morvex_infra_dir}/test_stack_cleanup.py)
set_tests_properties(stack_cleanup PROPERTIES LABELS integration TIMEOUT 240 SKIP_RETURN_CODE 77)
