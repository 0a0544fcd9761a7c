corvanta_unit_test(config_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp
                   LIBS corvanta_daemon
                   DEFINITIONS CORVANTA_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures")
