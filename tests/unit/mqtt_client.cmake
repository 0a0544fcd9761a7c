# The live MQTT link against a real mosquitto and the scripted fake broker,
# each test's own on a free port of 127.0.0.1: they run side by side.
add_executable(mqtt_client_test
  ${CMAKE_CURRENT_LIST_DIR}/mqtt_client_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mqtt_client_support.cpp)
target_link_libraries(mqtt_client_test PRIVATE corvanta_sdk_mqtt PkgConfig::MOSQUITTO GTest::gtest
                                               GTest::gmock GTest::gtest_main)
target_include_directories(mqtt_client_test PRIVATE ${PROJECT_SOURCE_DIR})
corvanta_use_pch(mqtt_client_test)
target_compile_definitions(mqtt_client_test
  PRIVATE CORVANTA_MQTT_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures/mqtt")
gtest_discover_tests(mqtt_client_test DISCOVERY_TIMEOUT 60
                     PROPERTIES TIMEOUT 120
                     WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
