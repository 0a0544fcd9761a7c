corvanta_unit_test(pfwd_codec_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pfwd_codec_test.cpp
  LIBS corvanta_pfwd)
corvanta_unit_test(pfwd_manager_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pfwd_manager_test.cpp
  LIBS corvanta_pfwd)
target_compile_definitions(pfwd_manager_test
  PRIVATE CORVANTA_PFWD_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures/pfwd")
