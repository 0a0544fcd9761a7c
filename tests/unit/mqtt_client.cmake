# The live MQTT link against a real mosquitto and the scripted fake broker,
# each test's own on a free port of 127.0.0.1: they run side by side.
corvanta_unit_test(mqtt_client_test PEERS
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mqtt_client_test.cpp
  LIBS corvanta_sdk_mqtt)
