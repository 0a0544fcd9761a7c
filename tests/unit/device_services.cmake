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
corvanta_unit_test(reboot_facility_test PEERS
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/reboot_facility_test.cpp
  LIBS corvanta_daemon
  DEFINITIONS CORVANTA_DBUS_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures/dbus")
