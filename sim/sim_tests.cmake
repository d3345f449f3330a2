# Tests of ostrel-sim: its parts (unpacking, model description, response
# figures), closed-loop runs judged from run.csv, and the command line.
find_package(GTest REQUIRED)
include(GoogleTest)

set(sim_test_dir ${CMAKE_CURRENT_BINARY_DIR}/test-out)
set(bad_fmu_dir ${CMAKE_CURRENT_BINARY_DIR}/bad-fmus)
file(MAKE_DIRECTORY ${sim_test_dir})

# Stand-in FMU binaries for the loader's tests (sim_test_fmu.cpp), never
# installed: TestFmu misbehaves as told, NoStep lacks fmi2DoStep, NeedsDep
# needs a library that its FMU does not carry.
set(test_fmu_binary_dir ${CMAKE_CURRENT_BINARY_DIR}/test-fmu-binaries)
function(sim_test_fmu target identifier)
    add_library(${target} MODULE sim_test_fmu.cpp)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(${target} PRIVATE ostrel_warnings)
    set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${identifier}
        CXX_VISIBILITY_PRESET default LIBRARY_OUTPUT_DIRECTORY ${test_fmu_binary_dir})
endfunction()
sim_test_fmu(sim_test_fmu TestFmu)
sim_test_fmu(sim_test_fmu_no_step NoStep)
target_compile_definitions(sim_test_fmu_no_step PRIVATE SIM_TEST_FMU_NO_DO_STEP)
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/sim_test_fmu_dependency.cpp
     CONTENT "extern \"C\" int sim_test_fmu_dependency()\n{\n    return 1;\n}\n")
add_library(sim_test_fmu_dependency SHARED
            ${CMAKE_CURRENT_BINARY_DIR}/sim_test_fmu_dependency.cpp)
set_target_properties(sim_test_fmu_dependency PROPERTIES CXX_VISIBILITY_PRESET default)
sim_test_fmu(sim_test_fmu_needs_dep NeedsDep)
target_compile_definitions(sim_test_fmu_needs_dep PRIVATE SIM_TEST_FMU_DEPENDENCY)
target_link_libraries(sim_test_fmu_needs_dep PRIVATE sim_test_fmu_dependency)
set_target_properties(sim_test_fmu_needs_dep PROPERTIES SKIP_BUILD_RPATH ON)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(host_binary_folder aarch64-linux)
else()
    set(host_binary_folder linux64)
endif()

# Real binaries for other machines, where Debian's cross compilers are
# installed (scripts/deps installs them for the platform stage): an aarch64
# ELF library and a Windows DLL, each dropped into an x86-64 host's folder.
find_program(SIM_AARCH64_CXX aarch64-linux-gnu-g++)
find_program(SIM_MINGW_CXX NAMES x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++)
set(foreign_binaries "")
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
    file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/sim_test_foreign.cpp
         CONTENT "extern \"C\" int sim_test_foreign()\n{\n    return 1;\n}\n")
    foreach(cross aarch64 win64)
        if(cross STREQUAL "aarch64")
            set(cxx ${SIM_AARCH64_CXX})
        else()
            set(cxx ${SIM_MINGW_CXX})
        endif()
        if(cxx)
            set(out ${test_fmu_binary_dir}/foreign-${cross}.bin)
            add_custom_command(OUTPUT ${out}
                COMMAND ${cxx} -shared -fPIC -o ${out} ${CMAKE_CURRENT_BINARY_DIR}/sim_test_foreign.cpp
                DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/sim_test_foreign.cpp
                COMMENT "Cross-compiling a ${cross} library for the loader's tests")
            list(APPEND foreign_binaries ${out})
        endif()
    endforeach()
    if(foreign_binaries)
        add_custom_target(sim_test_foreign_binaries ALL DEPENDS ${foreign_binaries})
    endif()
endif()

# Broken FMUs made from the staged Ostrel FMU and the stand-in binaries, for
# the tests that need them.
add_test(NAME sim_make_bad_fmus
    COMMAND ${CMAKE_COMMAND} -DFMU_DIR=${PROJECT_BINARY_DIR}/fmu/Ostrel -DOUT=${bad_fmu_dir}
            -DTEST_FMU_BINARIES=${test_fmu_binary_dir} -DPLATFORM=${host_binary_folder}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/make_bad_fmus.cmake)
set_tests_properties(sim_make_bad_fmus PROPERTIES FIXTURES_SETUP sim_bad_fmus)

add_executable(sim_unit_test sim_unit_test.cpp)
target_link_libraries(sim_unit_test PRIVATE ostrel_sim_host GTest::gtest GTest::gtest_main
                      ostrel_warnings)
target_compile_definitions(sim_unit_test PRIVATE OSTREL_SIM_TEST_DIR="${sim_test_dir}")
gtest_discover_tests(sim_unit_test TEST_PREFIX sim_ DISCOVERY_MODE PRE_TEST)

add_executable(sim_loader_test fmu_loader_test.cpp)
target_link_libraries(sim_loader_test PRIVATE ostrel_sim_host GTest::gtest GTest::gtest_main
                      ostrel_warnings)
target_compile_definitions(sim_loader_test PRIVATE
    OSTREL_SIM_TEST_DIR="${sim_test_dir}"
    OSTREL_FMU_FOLDER="${PROJECT_BINARY_DIR}/fmu/Ostrel"
    OSTREL_BAD_FMU_DIR="${bad_fmu_dir}")
add_dependencies(sim_loader_test sim_test_fmu sim_test_fmu_no_step sim_test_fmu_needs_dep)
gtest_discover_tests(sim_loader_test TEST_PREFIX sim_ DISCOVERY_MODE PRE_TEST
                     PROPERTIES FIXTURES_REQUIRED sim_bad_fmus)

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
    "missing_value|2|--dt needs a value|--dt"
    "dt_zero|2|--dt must be a positive finite number|--dt~0"
    "dt_not_a_number|2|--dt: 'fast' is not a number|--dt~fast"
    "t_end_negative|2|--t-end must be a positive finite number|--t-end~-1"
    "t_end_nan|2|--t-end must be a positive finite number|--t-end~nan"
    "t_end_below_dt|2|is shorter than --dt|--t-end~0.00005"
    "flag_with_value|2|--no-csv takes no value|--no-csv=1"
    "fmu_missing|3|FMU .*no_such.fmu does not exist|--fmu~${bad_fmu_dir}/no_such.fmu"
    "fmu_not_a_zip|3|not a readable zip archive|--fmu~${bad_fmu_dir}/not_a_zip.fmu"
    "fmu_without_description|3|FMU has no modelDescription.xml|--fmu~${bad_fmu_dir}/no_description.fmu"
    "fmu_bad_xml|3|modelDescription.xml: not well-formed XML|--fmu~${bad_fmu_dir}/bad_xml.fmu"
    "fmu_not_cosimulation|3|no CoSimulation element|--fmu~${bad_fmu_dir}/no_cosimulation.fmu"
    "fmu_without_binary|3|FMU has no binary for this host: no binaries/linux64 .x86-64 Linux.. it has no binaries at all|--fmu~${bad_fmu_dir}/no_binary.fmu"
    "fmu_renamed_variable|3|FMU lacks variable 'theta_m'|--fmu~${bad_fmu_dir}/renamed_variable.fmu"
    # What the loader checks before it trusts an FMU.
    "fmu_binary_missing|3|FMU lacks its binary binaries/linux64/Ostrel.so|--fmu~${bad_fmu_dir}/binary_missing.fmu"
    "fmu_other_platforms|3|FMU has no binary for this host: no binaries/linux64 .x86-64 Linux.. it has only binaries/aarch64-linux, binaries/win64|--fmu~${bad_fmu_dir}/other_platforms.fmu"
    "fmu_without_do_step|3|binaries/linux64/NoStep.so does not export fmi2DoStep|--fmu~${bad_fmu_dir}/no_do_step.fmu"
    "fmu_missing_dependency|3|cannot load binaries/linux64/NeedsDep.so: libsim_test_fmu_dependency.so: cannot open shared object file|--fmu~${bad_fmu_dir}/needs_dependency.fmu"
    "fmu_identifier_is_a_path|3|modelIdentifier '../../../../tmp/Ostrel' is not a C identifier|--fmu~${bad_fmu_dir}/identifier_path.fmu"
    "fmu_shared_reference|3|FMU unfit for this host: 'theta_m' and 'duty_a' share value reference 4|--fmu~${bad_fmu_dir}/shared_reference.fmu"
    "fmu_output_as_input|3|'fault' has causality input, but the host reads it as an output|--fmu~${bad_fmu_dir}/output_as_input.fmu"
    "fmu_output_not_real|3|'fault' is Integer, not Real|--fmu~${bad_fmu_dir}/output_not_real.fmu"
    "fmu_set_of_an_output|3|'i_q_meas' has causality output, but the host writes it|--set~i_q_meas=1"
    "fmu_reference_out_of_range|3|fmi2SetReal answered fmi2Error .3. for 'theta_m' .value reference 999.|--fmu~${bad_fmu_dir}/reference_out_of_range.fmu"
    # Which entry crosses the limit first depends on the build type (a
    # Release binary is smaller than one with debug information).
    "fmu_unpack_limit|3|refused entry '[^']+' .declares [0-9]+ bytes, [a-z ]+ 52428 bytes, the limit for [a-z ]+.|--unpack-limit~0.05"
    "unpack_limit_not_positive|2|--unpack-limit must be a positive finite number|--unpack-limit~0"
)
if(foreign_binaries MATCHES "foreign-aarch64")
    list(APPEND sim_bad_input_cases
        "fmu_aarch64_binary|3|cannot load binaries/linux64/Ostrel.so: this binary is for aarch64. this host is x86-64|--fmu~${bad_fmu_dir}/foreign_aarch64.fmu")
endif()
if(foreign_binaries MATCHES "foreign-win64")
    list(APPEND sim_bad_input_cases
        "fmu_windows_binary|3|cannot load binaries/linux64/Ostrel.so: this binary is for x86-64 Windows. this host is x86-64 Linux|--fmu~${bad_fmu_dir}/foreign_win64.fmu")
endif()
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
