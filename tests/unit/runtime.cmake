corvanta_unit_test(runtime_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_test.cpp
  LIBS corvanta_runtime)

# The same tests, with the primitives built under ThreadSanitizer.
file(GLOB _runtime_tsan_sources ${PROJECT_SOURCE_DIR}/runtime/*.cpp)
corvanta_unit_test(runtime_tsan_test TSAN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_test.cpp ${_runtime_tsan_sources}
  SUPPRESSIONS ${CMAKE_CURRENT_LIST_DIR}/runtime_tsan.supp)
