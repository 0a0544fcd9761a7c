# Starts the daemon as on an older kernel, or with its standard descriptors closed.
add_executable(e2e_launch ${CMAKE_CURRENT_LIST_DIR}/launch.cpp)
target_include_directories(e2e_launch PRIVATE ${PROJECT_SOURCE_DIR})
corvanta_e2e_test(e2e_pfwd test_pfwd SYSTEM_PYTHON RESOURCE_LOCK broker8883
                  ENVIRONMENT "CORVANTA_LAUNCH=$<TARGET_FILE:e2e_launch>")
