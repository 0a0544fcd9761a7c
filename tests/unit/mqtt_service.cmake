# The clients these tests build dial 127.0.0.1:8883 but are never meant to
# connect: nothing there trusts them or is trusted by them.
corvanta_unit_test(mqtt_service_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mqtt_service_test.cpp
  LIBS corvanta_daemon)
