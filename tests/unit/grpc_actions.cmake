# The Actions service against a client handle whose far ends the tests hold
# (no broker, no gRPC server).
corvanta_unit_test(grpc_actions_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/grpc_actions_test.cpp
  LIBS corvanta_daemon)
