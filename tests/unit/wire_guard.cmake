corvanta_unit_test(wire_guard_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/wire_guard_test.cpp
  LIBS corvanta_daemon)
