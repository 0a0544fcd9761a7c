corvanta_unit_test(security_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/security_test.cpp
  LIBS corvanta_sdk_mqtt corvanta_daemon OpenSSL::Crypto)
