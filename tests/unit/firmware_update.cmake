corvanta_unit_test(siphash_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/siphash_test.cpp
  LIBS corvanta_base)

# Firmware-update batching, the pending commands and the FirmwareUpdate
# handlers, against a client handle whose far ends the tests hold.
corvanta_unit_test(firmware_update_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/firmware_update_test.cpp
  LIBS corvanta_daemon corvanta_proto)
