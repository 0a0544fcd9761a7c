corvanta_e2e_test(e2e_deps test_deps)
