corvanta_unit_test(json_reader_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_reader_test.cpp
  LIBS corvanta_base corvanta_runtime)

corvanta_unit_test(base64_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/base64_test.cpp
  LIBS corvanta_base)

corvanta_unit_test(debug_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/debug_test.cpp
  LIBS corvanta_base)

corvanta_unit_test(log_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp
  LIBS corvanta_base)
