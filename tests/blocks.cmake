# Tests of the building blocks, called through Ostrel.so linked directly, as
# a native caller would.

# The transforms' test defines sincos, sin and cos itself and exports them,
# so that the library's calls reach its counters.
ostrel_add_test(foc_test SOURCES foc_test.cpp libm_probe.cpp LIBS Ostrel)
set_target_properties(foc_test PROPERTIES ENABLE_EXPORTS ON)

ostrel_add_test(pi_test SOURCES pi_test.cpp LIBS Ostrel)
ostrel_add_test(svpwm_test SOURCES svpwm_test.cpp LIBS Ostrel)
ostrel_add_test(safety_test SOURCES safety_test.cpp LIBS Ostrel)
ostrel_add_test(observer_test SOURCES observer_test.cpp LIBS Ostrel)
ostrel_add_test(trajectory_test SOURCES trajectory_test.cpp LIBS Ostrel)
