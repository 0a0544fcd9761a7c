# The clients these tests build try 127.0.0.1:8883, where the broker tests
# listen: one at a time.
corvanta_unit_test(mqtt_service_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mqtt_service_test.cpp
  LIBS corvanta_daemon
  RESOURCE_LOCK broker8883)
