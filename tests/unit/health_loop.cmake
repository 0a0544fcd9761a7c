corvanta_unit_test(health_loop_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/health_loop_test.cpp
  LIBS corvanta_daemon)
