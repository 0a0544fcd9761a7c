corvanta_unit_test(grpc_bridge_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/grpc_bridge_test.cpp
  LIBS corvanta_daemon)

corvanta_unit_test(grpc_server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/grpc_server_test.cpp
  LIBS corvanta_daemon)

# The bridge and the services it carries here, built under ThreadSanitizer
# (gRPC, protobuf and our other libraries are linked as they are); not in a
# tree built with other sanitisers, which ThreadSanitizer cannot join.
if(NOT CORVANTA_SANITIZE)
  add_executable(grpc_bridge_tsan_test ${CMAKE_CURRENT_LIST_DIR}/grpc_bridge_test.cpp
    ${PROJECT_SOURCE_DIR}/src/services/grpc/call_bridge.cpp
    ${PROJECT_SOURCE_DIR}/src/services/grpc/refusal.cpp
    ${PROJECT_SOURCE_DIR}/src/services/grpc/health.cpp
    ${PROJECT_SOURCE_DIR}/src/services/grpc/reflection.cpp)
  file(GLOB _bridge_tsan_runtime ${PROJECT_SOURCE_DIR}/runtime/*.cpp)
  target_sources(grpc_bridge_tsan_test PRIVATE ${_bridge_tsan_runtime})
  target_include_directories(grpc_bridge_tsan_test PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(grpc_bridge_tsan_test PRIVATE -fsanitize=thread -O1 -g -Wno-tsan)
  target_link_options(grpc_bridge_tsan_test PRIVATE -fsanitize=thread)
  # Its suppressions name gRPC's shared objects.
  set_target_properties(grpc_bridge_tsan_test PROPERTIES CORVANTA_SHARED_GRPC ON)
  target_link_libraries(grpc_bridge_tsan_test PRIVATE corvanta_proto corvanta_grpc_std_proto
    Boost::headers Threads::Threads GTest::gtest GTest::gtest_main)
  add_test(NAME grpc_bridge_tsan_test COMMAND grpc_bridge_tsan_test)
  set_tests_properties(grpc_bridge_tsan_test PROPERTIES TIMEOUT 300
    ENVIRONMENT
    "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppressions=${CMAKE_CURRENT_LIST_DIR}/grpc_tsan.supp")
endif()
