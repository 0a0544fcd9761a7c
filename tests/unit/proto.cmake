corvanta_unit_test(proto_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/proto_test.cpp
  LIBS corvanta_proto_json corvanta_proto corvanta_base corvanta_runtime)
