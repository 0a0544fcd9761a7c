# The commands dispatcher and the services fed by it, against a client handle
# whose far ends the tests hold (no broker).
corvanta_unit_test(device_services_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands_dispatcher_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/cloud_config_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/heartbeat_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/reboot_test.cpp
  LIBS corvanta_daemon)

# The system reboot facility against private D-Bus buses started by the test,
# fake managers, a fake `shutdown` and scratch files for the kernel's: it is
# never pointed at the machine's own buses or /proc.
add_executable(reboot_facility_test
  ${CMAKE_CURRENT_LIST_DIR}/reboot_facility_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mqtt_client_support.cpp)
target_link_libraries(reboot_facility_test PRIVATE corvanta_daemon GTest::gtest GTest::gmock
                                                   GTest::gtest_main)
target_include_directories(reboot_facility_test PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(reboot_facility_test
  PRIVATE CORVANTA_MQTT_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures/mqtt"
          CORVANTA_DBUS_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures/dbus")
gtest_discover_tests(reboot_facility_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120
                     WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
