# The device REST API client: URLs, envelopes and records, and live calls
# against the fake HTTPS API (the MQTT fixtures' test CA signs its certificate).
corvanta_unit_test(sdk_api_test PEERS
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sdk_api_test.cpp
  LIBS corvanta_sdk_api corvanta_sdk_mqtt
  DEFINITIONS CORVANTA_API_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures/api")
