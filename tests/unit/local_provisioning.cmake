# The local provisioning methods and the shelf poll against the fake HTTPS
# device API (the MQTT fixtures' test CA signs its certificate).
add_executable(local_provisioning_test
  ${CMAKE_CURRENT_LIST_DIR}/local_provisioning_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mqtt_client_support.cpp)
target_link_libraries(local_provisioning_test PRIVATE corvanta_daemon PkgConfig::MOSQUITTO
                                                      GTest::gtest GTest::gmock GTest::gtest_main)
target_include_directories(local_provisioning_test PRIVATE ${PROJECT_SOURCE_DIR})
corvanta_use_pch(local_provisioning_test PROTO)
target_compile_definitions(local_provisioning_test
  PRIVATE CORVANTA_MQTT_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures/mqtt"
          CORVANTA_API_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures/api")
gtest_discover_tests(local_provisioning_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120
                     WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
