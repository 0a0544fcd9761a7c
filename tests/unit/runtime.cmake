corvanta_unit_test(runtime_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_test.cpp
  LIBS corvanta_runtime)

# The same tests, with the primitives built under ThreadSanitizer; not in a
# tree built with other sanitisers, which ThreadSanitizer cannot join.
if(NOT CORVANTA_SANITIZE)
  file(GLOB _runtime_tsan_sources ${PROJECT_SOURCE_DIR}/runtime/*.cpp)
  add_executable(runtime_tsan_test ${CMAKE_CURRENT_LIST_DIR}/runtime_test.cpp ${_runtime_tsan_sources})
  target_include_directories(runtime_tsan_test PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(runtime_tsan_test PRIVATE -fsanitize=thread -O1 -g -Wno-tsan)
  target_link_options(runtime_tsan_test PRIVATE -fsanitize=thread)
  target_link_libraries(runtime_tsan_test PRIVATE Boost::headers Threads::Threads GTest::gtest
    GTest::gtest_main)
  add_test(NAME runtime_tsan_test COMMAND runtime_tsan_test)
  set_tests_properties(runtime_tsan_test PROPERTIES TIMEOUT 300
    ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1")
endif()
