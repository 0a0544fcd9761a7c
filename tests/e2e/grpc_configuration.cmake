corvanta_e2e_test(e2e_grpc_configuration test_grpc_configuration
                  RESOURCE_LOCK broker8883 SYSTEM_PYTHON)
