corvanta_unit_test(configuration_service_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/configuration_service_test.cpp
  LIBS corvanta_daemon corvanta_proto)
