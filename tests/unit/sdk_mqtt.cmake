# The MQTT link's codec layer: errors, command model, actions, incoming
# messages, topics and payloads.
corvanta_unit_test(sdk_mqtt_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sdk_mqtt_error_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/sdk_mqtt_publish_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/sdk_mqtt_action_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/sdk_mqtt_command_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/sdk_mqtt_message_test.cpp
  LIBS corvanta_sdk_mqtt)
