# Configures tests/build/subproject, a parent project that adds Ostrel with
# add_subdirectory, builds it, runs its program, and checks that the
# parent's own program was compiled with none of Ostrel's flags.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -P subproject.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../platform/script_support.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/subproject -B ${WORK_DIR} -G "Unix Makefiles"
    -DCMAKE_BUILD_TYPE=Release -DOSTREL_SOURCE_DIR=${SOURCE_DIR} -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)
run(${CMAKE_COMMAND} --build ${WORK_DIR} -j 2)
run(${WORK_DIR}/step_once)
if(NOT run_output MATCHES "i_q_ref  0.8016 A")
    message(FATAL_ERROR "the parent's program prints:\n${run_output}")
endif()
file(READ ${WORK_DIR}/compile_commands.json commands)
string(JSON count LENGTH "${commands}")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
    string(JSON file GET "${commands}" ${i} file)
    string(JSON command GET "${commands}" ${i} command)
    if(file MATCHES "step_once\\.c$" AND command MATCHES "-ffp-contract|-std=|-Werror")
        message(FATAL_ERROR "Ostrel's flags reached the parent's program:\n${command}")
    endif()
endforeach()
message(STATUS "a parent project builds and runs against Ostrel::Ostrel")
file(REMOVE_RECURSE ${WORK_DIR})
