# Tests of the frequency response, the setpoint profiles and tune: the
# numerics alone, the loops measured in process, and the command line.
add_executable(sim_analysis_test ${CMAKE_CURRENT_LIST_DIR}/analysis_test.cpp)
target_link_libraries(sim_analysis_test PRIVATE ostrel_sim_analysis GTest::gtest GTest::gtest_main
                      ostrel_warnings)
gtest_discover_tests(sim_analysis_test TEST_PREFIX sim_ DISCOVERY_MODE PRE_TEST)

add_executable(sim_bode_test ${CMAKE_CURRENT_LIST_DIR}/bode_test.cpp)
target_link_libraries(sim_bode_test PRIVATE ostrel_sim_cli GTest::gtest GTest::gtest_main
                      ostrel_warnings)
target_compile_definitions(sim_bode_test PRIVATE
    OSTREL_SIM_EXE="$<TARGET_FILE:ostrel-sim>"
    OSTREL_SIM_TEST_DIR="${sim_test_dir}"
    OSTREL_FMU="${PROJECT_BINARY_DIR}/Ostrel.fmu")
add_dependencies(sim_bode_test ostrel-sim Ostrel_fmu)
gtest_discover_tests(sim_bode_test TEST_PREFIX sim_ DISCOVERY_MODE PRE_TEST)

# Bad input of bode and tune: exit status 2 and one line on stderr.
#   name | stderr regex | arguments ("~"-separated)
set(sim_bode_bad_input_cases
    "bode_unknown_loop|--loop: banana not in|bode~--loop~banana"
    "bode_f_min_zero|--f-min must be a positive finite number|bode~--f-min~0"
    "bode_f_min_nan|--f-min must be a positive finite number|bode~--f-min~nan"
    "bode_f_min_above_f_max|--f-max must be a finite number above --f-min|bode~--f-min~100~--f-max~50"
    "bode_f_max_nyquist|--f-max must be below the Nyquist frequency|bode~--f-max~6000"
    "bode_points_one|--points must be from 2 to 1000|bode~--points~1"
    "bode_points_negative|--points must be from 2 to 1000|bode~--points~-1"
    "bode_workers_zero|--workers must be from 1 to 1024|bode~--workers~0"
    "bode_amplitude_nan|--amplitude must be a positive finite number|bode~--amplitude~nan"
    "bode_amplitude_zero|--amplitude must be a positive finite number|bode~--amplitude~0"
    "bode_unknown_signal|unknown signal 'kp_vell'|bode~--set~kp_vell=1"
    "bode_owned_signal|signal 'ctrl_mode' is set by the measurement itself|bode~--set~ctrl_mode=1"
    "bode_unknown_plant|unknown plant parameter 'plant.J'|bode~--set~plant.J=1"
    "bode_unknown_option|unknown option .--frobnicate.|bode~--frobnicate"
    "tune_bandwidth_zero|--current-bw must be a positive finite number|tune~--current-bw~0"
    "tune_bandwidth_nan|--speed-bw must be a positive finite number|tune~--speed-bw~nan"
    "tune_position_negative|--position-bw must be a positive finite number|tune~--position-bw~-1"
    "tune_controller_set|tune takes plant.NAME settings only|tune~--set~kp_cur=1"
    "tune_bad_inertia|plant.J_kgm2 must be a positive|tune~--set~plant.J_kgm2=0"
    "signal_unknown_profile|--signal vel_ref_in: unknown profile 'saw'|--signal~vel_ref_in=saw:1"
    "signal_bad_field|--signal pos_ref: sine:OFFSET:AMPLITUDE:FREQ_HZ: FREQ_HZ must be positive|--signal~pos_ref=sine:0:1:0"
    "signal_unknown_signal|--signal: unknown signal 'vel_ref_inn'|--signal~vel_ref_inn=ramp:0:1"
    "signal_sensor|--signal: signal 'theta_m' is written from the plant|--signal~theta_m=ramp:0:1"
    "signal_without_profile|--signal: expected NAME=PROFILE|--signal~vel_ref_in"
)
foreach(case IN LISTS sim_bode_bad_input_cases)
    string(REPLACE "~" ";" case "${case}")
    string(REPLACE "|" ";" fields "${case}")
    list(GET fields 0 name)
    list(GET fields 1 regex)
    list(SUBLIST fields 2 -1 args)
    add_test(NAME sim_cli_${name}
        COMMAND ${CMAKE_COMMAND} -DEXPECT_EXIT=2 "-DSTDERR_REGEX=${regex}"
                -P ${CMAKE_CURRENT_LIST_DIR}/run_check.cmake
                -- $<TARGET_FILE:ostrel-sim> ${args} --out ${sim_test_dir}/cli-${name})
endforeach()
