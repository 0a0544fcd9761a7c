corvanta_unit_test(state_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/state_test.cpp
  LIBS corvanta_daemon
  DEFINITIONS STATE_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures/state")
