corvanta_unit_test(crypto_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/crypto_test.cpp
  LIBS corvanta_daemon OpenSSL::Crypto)
