corvanta_e2e_test(e2e_provisioning test_provisioning RESOURCE_LOCK broker8883 PYTHON /usr/bin/python3)
