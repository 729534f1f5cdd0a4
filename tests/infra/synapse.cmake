# CTest fixture "synapse": a real Synapse homeserver on 127.0.0.1 for integration tests, with a
# fault proxy in front of it. Include once (include_guard), after enable_testing():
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
# Files in $MORVEX_TEST_HS_DIR: base_url, server_name, shared_secret, proxy_url, stack.json
# (all of them as one JSON object), homeserver.log, proxy.log.
include_guard(GLOBAL)

find_package(Python3 3.10 REQUIRED COMPONENTS Interpreter)

set(MORVEX_SYNAPSE_STATE_DIR ${CMAKE_BINARY_DIR}/synapse-state)
set(_morvex_infra_dir ${CMAKE_CURRENT_LIST_DIR})

# The servers stop with CTest as well when synapse_stop never runs (CTest killed).
# The first run also installs Synapse into the user's cache folder, hence the long time-out.
add_test(NAME synapse_start
  COMMAND ${Python3_EXECUTABLE} ${_morvex_infra_dir}/synapse_stack.py start
          ${MORVEX_SYNAPSE_STATE_DIR} --stop-with-parent)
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

# Smoke tests of the stack itself.
add_test(NAME synapse_smoke
  COMMAND ${Python3_EXECUTABLE} ${_morvex_infra_dir}/test_synapse_smoke.py)
add_test(NAME synapse_fault_proxy
  COMMAND ${Python3_EXECUTABLE} ${_morvex_infra_dir}/test_fault_proxy.py)
set_tests_properties(synapse_smoke synapse_fault_proxy PROPERTIES
  LABELS integration TIMEOUT 120 ${MORVEX_SYNAPSE_TEST_PROPERTIES})

# The servers of the wrappers and of the fixture stop however their owner ends.
add_test(NAME stack_cleanup
  COMMAND ${Python3_EXECUTABLE} ${_morvex_infra_dir}/test_stack_cleanup.py)
set_tests_properties(stack_cleanup PROPERTIES LABELS integration TIMEOUT 240)
