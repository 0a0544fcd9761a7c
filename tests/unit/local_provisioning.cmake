# The local provisioning methods and the shelf poll against the fake HTTPS
# device API (the MQTT fixtures' test CA signs its certificate).
corvanta_unit_test(local_provisioning_test PEERS
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_provisioning_test.cpp
  LIBS corvanta_daemon corvanta_proto
  DEFINITIONS CORVANTA_API_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures/api")
