# The cloud side speaks MQTT v5 through paho-mqtt, a package of the system's
# python3 (scripts/install-deps.sh).
find_program(CORVANTA_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
# Starts the daemon as on an older kernel, or with its standard descriptors closed.
add_executable(e2e_launch ${CMAKE_CURRENT_LIST_DIR}/launch.cpp)
target_include_directories(e2e_launch PRIVATE ${PROJECT_SOURCE_DIR})
add_test(NAME e2e_pfwd COMMAND ${CORVANTA_SYSTEM_PYTHON3} -m unittest -v test_pfwd
         WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(e2e_pfwd PROPERTIES TIMEOUT 300 RESOURCE_LOCK broker8883
  ENVIRONMENT "CORVANTA_EDGE_BIN=$<TARGET_FILE:corvanta-edge>;CORVANTA_LAUNCH=$<TARGET_FILE:e2e_launch>;PYTHONDONTWRITEBYTECODE=1")
