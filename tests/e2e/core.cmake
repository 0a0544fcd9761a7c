corvanta_e2e_test(e2e_core test_core)
corvanta_e2e_test(e2e_config test_config)
corvanta_e2e_test(e2e_state test_state)
corvanta_e2e_test(e2e_mqtt test_mqtt RESOURCE_LOCK broker8883)
corvanta_e2e_test(e2e_device test_device RESOURCE_LOCK broker8883)
corvanta_e2e_test(e2e_grpc test_grpc SYSTEM_PYTHON)
corvanta_e2e_test(e2e_grpc_cloud test_grpc_cloud RESOURCE_LOCK broker8883 SYSTEM_PYTHON)
# Fault tests, one CTest entry per group to keep each within its time-out.
corvanta_e2e_test(e2e_faults_broker_outages test_faults.BrokerOutages
                  RESOURCE_LOCK broker8883 SYSTEM_PYTHON)
corvanta_e2e_test(e2e_faults_saves test_faults.KilledDuringSaves
                  RESOURCE_LOCK broker8883 SYSTEM_PYTHON)
corvanta_e2e_test(e2e_faults_bad_input test_faults.BadInput RESOURCE_LOCK broker8883 SYSTEM_PYTHON)
corvanta_e2e_test(e2e_faults_idle_connections test_faults.IdleConnections
                  RESOURCE_LOCK broker8883 SYSTEM_PYTHON)
corvanta_e2e_test(e2e_grpc_firmware test_grpc_firmware RESOURCE_LOCK broker8883 SYSTEM_PYTHON)
corvanta_e2e_test(e2e_grpc_actions test_grpc_actions RESOURCE_LOCK broker8883 SYSTEM_PYTHON)
corvanta_e2e_test(e2e_packet_limit test_packet_limit RESOURCE_LOCK broker8883 SYSTEM_PYTHON)
