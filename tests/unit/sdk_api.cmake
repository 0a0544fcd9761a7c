# The device REST API client: URLs, envelopes and records, and live calls
# against the fake HTTPS API (the MQTT fixtures' test CA signs its certificate).
add_executable(sdk_api_test
  ${CMAKE_CURRENT_LIST_DIR}/sdk_api_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mqtt_client_support.cpp)
target_link_libraries(sdk_api_test PRIVATE corvanta_sdk_api corvanta_sdk_mqtt PkgConfig::MOSQUITTO
                                           GTest::gtest GTest::gmock GTest::gtest_main)
target_include_directories(sdk_api_test PRIVATE ${PROJECT_SOURCE_DIR})
corvanta_use_pch(sdk_api_test)
target_compile_definitions(sdk_api_test
  PRIVATE CORVANTA_MQTT_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures/mqtt"
          CORVANTA_API_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures/api")
gtest_discover_tests(sdk_api_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120
                     WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
