# Ordinary cloud traffic: one CTest entry per group to keep each within its
# time-out.
foreach(_group Tunnel StuckLocalEnd TakeOvers ConfigBursts LargeMessages)
  string(REGEX REPLACE "([a-z])([A-Z])" "\\1_\\2" _name ${_group})
  string(TOLOWER ${_name} _name)
  corvanta_e2e_test(e2e_traffic_${_name} test_traffic.${_group}
                    RESOURCE_LOCK broker8883 SYSTEM_PYTHON)
endforeach()
# 200 reconnections, each after the daemon's first back-off of 1 s.
set_tests_properties(e2e_traffic_take_overs PROPERTIES TIMEOUT 480)
