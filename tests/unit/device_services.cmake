# The commands dispatcher and the services fed by it, against a client handle
# whose far ends the tests hold (no broker).
corvanta_unit_test(device_services_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands_dispatcher_test.cpp
  LIBS corvanta_daemon)
