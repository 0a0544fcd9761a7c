find_package(Python3 REQUIRED COMPONENTS Interpreter)

# corvanta_e2e_test(<name> <module> [RESOURCE_LOCK lock] [PYTHON interpreter])
function(corvanta_e2e_test name module)
  cmake_parse_arguments(T "" "RESOURCE_LOCK;PYTHON" "" ${ARGN})
  if(NOT T_PYTHON)
    set(T_PYTHON ${Python3_EXECUTABLE})
  endif()
  add_test(NAME ${name} COMMAND ${T_PYTHON} -m unittest -v ${module}
           WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300
    ENVIRONMENT "CORVANTA_EDGE_BIN=$<TARGET_FILE:corvanta-edge>;PYTHONDONTWRITEBYTECODE=1;CORVANTA_EDGE_REBOOT_FACILITY=fake-fail")
  if(T_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
endfunction()

corvanta_e2e_test(e2e_core test_core)
corvanta_e2e_test(e2e_config test_config)
corvanta_e2e_test(e2e_state test_state)
corvanta_e2e_test(e2e_mqtt test_mqtt RESOURCE_LOCK broker8883)
corvanta_e2e_test(e2e_device test_device RESOURCE_LOCK broker8883)
# The gRPC clients are the Debian packages of the system interpreter.
corvanta_e2e_test(e2e_grpc test_grpc PYTHON /usr/bin/python3)
corvanta_e2e_test(e2e_grpc_cloud test_grpc_cloud RESOURCE_LOCK broker8883 PYTHON /usr/bin/python3)
# Fault tests, one CTest entry per group to keep each within its time-out.
corvanta_e2e_test(e2e_faults_broker_outages test_faults.BrokerOutages RESOURCE_LOCK broker8883
                  PYTHON /usr/bin/python3)
corvanta_e2e_test(e2e_faults_saves test_faults.KilledDuringSaves RESOURCE_LOCK broker8883
                  PYTHON /usr/bin/python3)
corvanta_e2e_test(e2e_faults_bad_input test_faults.BadInput RESOURCE_LOCK broker8883
                  PYTHON /usr/bin/python3)
corvanta_e2e_test(e2e_grpc_firmware test_grpc_firmware RESOURCE_LOCK broker8883 PYTHON /usr/bin/python3)
corvanta_e2e_test(e2e_grpc_actions test_grpc_actions RESOURCE_LOCK broker8883 PYTHON /usr/bin/python3)
