# Installs the build into a scratch prefix, builds examples/ against the
# installed CMake package as an outside project would, runs the example and
# checks what it prints.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... [-DEXAMPLE_FLAGS=...]
#         -P install_package.cmake
# EXAMPLE_FLAGS (compile and link flags of the example) carries the
# sanitizers of a sanitized build, whose runtime must come first in the
# program.
foreach(var BUILD_DIR SOURCE_DIR WORK_DIR)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "${var} is not set")
    endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

include(${CMAKE_CURRENT_LIST_DIR}/../support/run_command.cmake)

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(f include/ostrel.h include/ostrel_blocks.h include/ostrel_fmi2.h
          include/ostrel_signals.def lib/Ostrel.so lib/OstrelB.so
          lib/cmake/Ostrel/OstrelConfig.cmake lib/cmake/Ostrel/OstrelConfigVersion.cmake
          share/ostrel/Ostrel.fmu share/ostrel/OstrelB.fmu)
    if(NOT EXISTS ${prefix}/${f})
        message(FATAL_ERROR "not installed: ${f}")
    endif()
endforeach()

run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples -B ${WORK_DIR}/example
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_C_FLAGS=${EXAMPLE_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXAMPLE_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/example)
run(${WORK_DIR}/example/step_once)

# The velocity-mode step from rest: 10 rad/s through the speed PI gives
# 0.8016 A, the q-axis current PI 0.793584 V, and the duties follow.
foreach(expected
        "vel_ref  10 rad/s"
        "i_q_ref  0.8016 A"
        "v_d_cmd  0 V"
        "v_q_cmd  0.793584 V"
        "duties   0.5 0.514318 0.485682"
        "fault    0"
        "v_dc     24 V")
    string(FIND "${run_output}" "${expected}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "example output lacks '${expected}':\n${run_output}")
    endif()
endforeach()
message(STATUS "installed package builds and runs the example")
