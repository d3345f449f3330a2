# Tests of ostrel-sim: its parts (unpacking, model description, response
# figures), closed-loop runs judged from run.csv, and the command line.
find_package(GTest REQUIRED)
include(GoogleTest)

set(sim_test_dir ${CMAKE_CURRENT_BINARY_DIR}/test-out)
set(bad_fmu_dir ${CMAKE_CURRENT_BINARY_DIR}/bad-fmus)
file(MAKE_DIRECTORY ${sim_test_dir})

# Broken FMUs made from the staged Ostrel FMU, for the tests that need them.
add_test(NAME sim_make_bad_fmus
    COMMAND ${CMAKE_COMMAND} -DFMU_DIR=${PROJECT_BINARY_DIR}/fmu/Ostrel -DOUT=${bad_fmu_dir}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/make_bad_fmus.cmake)
set_tests_properties(sim_make_bad_fmus PROPERTIES FIXTURES_SETUP sim_bad_fmus)

add_executable(sim_unit_test sim_unit_test.cpp)
target_link_libraries(sim_unit_test PRIVATE ostrel_sim_core GTest::gtest GTest::gtest_main
                      ostrel_warnings)
target_compile_definitions(sim_unit_test PRIVATE OSTREL_SIM_TEST_DIR="${sim_test_dir}")
gtest_discover_tests(sim_unit_test TEST_PREFIX sim_ DISCOVERY_MODE PRE_TEST)

add_executable(sim_runs_test sim_runs_test.cpp)
target_link_libraries(sim_runs_test PRIVATE GTest::gtest GTest::gtest_main ostrel_warnings)
target_compile_definitions(sim_runs_test PRIVATE
    OSTREL_SIM_EXE="$<TARGET_FILE:ostrel-sim>"
    OSTREL_SIM_TEST_DIR="${sim_test_dir}"
    OSTREL_FMU="${PROJECT_BINARY_DIR}/Ostrel.fmu"
    OSTREL_FMU_FOLDER="${PROJECT_BINARY_DIR}/fmu/Ostrel"
    OSTREL_BAD_FMU_DIR="${bad_fmu_dir}")
add_dependencies(sim_runs_test ostrel-sim)
gtest_discover_tests(sim_runs_test TEST_PREFIX sim_ DISCOVERY_MODE PRE_TEST
                     PROPERTIES FIXTURES_REQUIRED sim_bad_fmus)

include(${PROJECT_SOURCE_DIR}/tests/sim/bode.cmake)

# Bad input: exit status (2 usage, 3 FMU) and one line on stderr.
#   name | exit | stderr regex | arguments ("~"-separated)
set(sim_bad_input_cases
    "unknown_option|2|unknown option '--frobnicate'|--frobnicate"
    "option_typo|2|unknown option '--t-ned'. did you mean '--t-end'.|--t-ned~0.1"
    "unknown_scenario|2|unknown scenario 'velocty'. did you mean 'velocity'.|--scenario~velocty"
    "unknown_signal|2|unknown signal 'kp_vell'. did you mean 'kp_vel'.|--set~kp_vell=1"
    "unknown_plant_parameter|2|unknown plant parameter 'plant.J_kgm'. did you mean 'plant.J_kgm2'.|--set~plant.J_kgm=1"
    "signal_value_not_a_number|2|--set kp_vel: 'fast' is not a number|--set~kp_vel=fast"
    "plant_value_not_finite|2|--set plant.J_kgm2: 'inf' is not a finite number|--set~plant.J_kgm2=inf"
    "plant_value_out_of_range|2|plant: .*J_kgm2|--set~plant.J_kgm2=-1"
    "set_without_value|2|expected NAME=VALUE|--set~kp_vel"
    "set_sensor_input|2|signal 'theta_m' is written from the plant|--set~theta_m=1"
    "missing_value|2|--dt: 1 required S missing|--dt"
    "dt_zero|2|--dt must be a positive finite number|--dt~0"
    "dt_not_a_number|2|--dt: 'fast' is not a number|--dt~fast"
    "t_end_negative|2|--t-end must be a positive finite number|--t-end~-1"
    "t_end_nan|2|--t-end must be a positive finite number|--t-end~nan"
    "t_end_below_dt|2|is shorter than --dt|--t-end~0.00005"
    "fmu_missing|3|FMU .*no_such.fmu does not exist|--fmu~${bad_fmu_dir}/no_such.fmu"
    "fmu_not_a_zip|3|not a readable zip archive|--fmu~${bad_fmu_dir}/not_a_zip.fmu"
    "fmu_without_description|3|FMU has no modelDescription.xml|--fmu~${bad_fmu_dir}/no_description.fmu"
    "fmu_bad_xml|3|modelDescription.xml: not well-formed XML|--fmu~${bad_fmu_dir}/bad_xml.fmu"
    "fmu_not_cosimulation|3|no CoSimulation element|--fmu~${bad_fmu_dir}/no_cosimulation.fmu"
    "fmu_without_binary|3|FMU lacks its binary binaries/linux64/Ostrel.so|--fmu~${bad_fmu_dir}/no_binary.fmu"
    "fmu_renamed_variable|3|FMU lacks variable 'theta_m'|--fmu~${bad_fmu_dir}/renamed_variable.fmu"
)
foreach(case IN LISTS sim_bad_input_cases)
    string(REPLACE "~" ";" case "${case}")
    string(REPLACE "|" ";" fields "${case}")
    list(GET fields 0 name)
    list(GET fields 1 code)
    list(GET fields 2 regex)
    list(SUBLIST fields 3 -1 args)
    add_test(NAME sim_cli_${name}
        COMMAND ${CMAKE_COMMAND} -DEXPECT_EXIT=${code} "-DSTDERR_REGEX=${regex}"
                -P ${CMAKE_CURRENT_SOURCE_DIR}/run_check.cmake
                -- $<TARGET_FILE:ostrel-sim> --out ${sim_test_dir}/cli-${name} ${args})
    set_tests_properties(sim_cli_${name} PROPERTIES FIXTURES_REQUIRED sim_bad_fmus)
endforeach()
# Without gnuplot the run still writes run.csv and summary.txt, and says so.
add_test(NAME sim_cli_without_gnuplot
    COMMAND ${CMAKE_COMMAND} -DEXPECT_EXIT=0 "-DSTDERR_REGEX=no plot: cannot run gnuplot"
            -P ${CMAKE_CURRENT_SOURCE_DIR}/run_check.cmake
            -- ${CMAKE_COMMAND} -E env PATH=${sim_test_dir}/no-such-folder
               $<TARGET_FILE:ostrel-sim> --t-end 0.01 --out ${sim_test_dir}/cli-without-gnuplot)
add_test(NAME sim_cli_help
    COMMAND ${CMAKE_COMMAND} -DEXPECT_EXIT=0 -P ${CMAKE_CURRENT_SOURCE_DIR}/run_check.cmake
            -- $<TARGET_FILE:ostrel-sim> --help)

# Valgrind 3.19 cannot read the DWARF 5 of clang 14's debug information.
find_program(VALGRIND valgrind)
if(VALGRIND AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_test(NAME sim_loop_does_not_allocate
        COMMAND ${CMAKE_COMMAND} -DVALGRIND=${VALGRIND} -DSIM=$<TARGET_FILE:ostrel-sim>
                -DOUT=${sim_test_dir}/alloc -P ${CMAKE_CURRENT_SOURCE_DIR}/alloc_check.cmake)
endif()
