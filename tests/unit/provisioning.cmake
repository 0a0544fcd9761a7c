corvanta_unit_test(provisioning_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/provisioning_test.cpp
                   LIBS corvanta_daemon)
