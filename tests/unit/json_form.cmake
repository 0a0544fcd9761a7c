corvanta_unit_test(json_form_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_form_test.cpp ${CMAKE_CURRENT_LIST_DIR}/typed_message_test.cpp
  LIBS corvanta_proto_json corvanta_proto)
