corvanta_unit_test(grpc_bridge_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/grpc_bridge_test.cpp
  LIBS corvanta_daemon)

corvanta_unit_test(grpc_server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/grpc_server_test.cpp
  LIBS corvanta_daemon)

# The bridge and the services it carries here, built under ThreadSanitizer
# (gRPC, protobuf and our other libraries are linked as they are).
file(GLOB _bridge_tsan_runtime ${PROJECT_SOURCE_DIR}/runtime/*.cpp)
corvanta_unit_test(grpc_bridge_tsan_test TSAN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/grpc_bridge_test.cpp
          ${PROJECT_SOURCE_DIR}/src/services/grpc/call_bridge.cpp
          ${PROJECT_SOURCE_DIR}/src/services/grpc/refusal.cpp
          ${PROJECT_SOURCE_DIR}/src/services/grpc/health.cpp
          ${PROJECT_SOURCE_DIR}/src/services/grpc/reflection.cpp
          ${_bridge_tsan_runtime}
  LIBS corvanta_proto corvanta_proto_grpc corvanta_grpc_std_proto
  SUPPRESSIONS ${CMAKE_CURRENT_LIST_DIR}/grpc_tsan.supp)
if(TARGET grpc_bridge_tsan_test)
  # Its suppressions name gRPC's shared objects.
  set_target_properties(grpc_bridge_tsan_test PROPERTIES CORVANTA_SHARED_GRPC ON)
endif()

corvanta_unit_test(connection_relay_test PEERS
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/connection_relay_test.cpp
  LIBS corvanta_daemon)
