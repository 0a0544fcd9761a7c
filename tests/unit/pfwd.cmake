corvanta_unit_test(pfwd_codec_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pfwd_codec_test.cpp
  LIBS corvanta_pfwd)
corvanta_unit_test(pfwd_manager_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pfwd_manager_test.cpp
  LIBS corvanta_pfwd
  DEFINITIONS CORVANTA_PFWD_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures/pfwd")
# The same tests again as on the older kernels boards run, whose missing calls
# fail as they fail there (CORVANTA_TEST_KERNEL, tests/unit/old_kernel.h).
foreach(kernel 4.19 5.10)
  corvanta_unit_test(pfwd_manager_test AGAIN TEST_PREFIX "kernel_${kernel}:"
                     ENVIRONMENT "CORVANTA_TEST_KERNEL=${kernel}")
endforeach()
