# Runs a command and checks its exit status; with REPEAT, runs it a second
# time and checks that both runs print the same bytes on stdout.
#
#   cmake -DEXPECT_EXIT=<code> [-DREPEAT=1] -P run_check.cmake -- <program> [args...]
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED EXPECT_EXIT)
    message(FATAL_ERROR "run_check.cmake: EXPECT_EXIT is not set")
endif()

set(command "")
set(collect OFF)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
    if(collect)
        list(APPEND command "${CMAKE_ARGV${i}}")
    elseif("${CMAKE_ARGV${i}}" STREQUAL "--")
        set(collect ON)
    endif()
endforeach()
if(NOT command)
    message(FATAL_ERROR "run_check.cmake: no command after --")
endif()

execute_process(COMMAND ${command}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT "${status}" STREQUAL "${EXPECT_EXIT}")
    message(FATAL_ERROR "exit status ${status}, expected ${EXPECT_EXIT}\n"
                        "--- stdout\n${out}--- stderr\n${err}")
endif()

if(REPEAT)
    execute_process(COMMAND ${command}
        RESULT_VARIABLE status2 OUTPUT_VARIABLE out2 ERROR_VARIABLE err2)
    if(NOT "${status2}" STREQUAL "${status}")
        message(FATAL_ERROR "second run: exit status ${status2}, first ${status}")
    endif()
    if(NOT out2 STREQUAL out)
        file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/run_check_first.txt "${out}")
        file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/run_check_second.txt "${out2}")
        message(FATAL_ERROR "the two runs printed different output, see "
                            "run_check_first.txt and run_check_second.txt in "
                            "${CMAKE_CURRENT_BINARY_DIR}")
    endif()
    string(LENGTH "${out}" length)
    if(length EQUAL 0)
        message(FATAL_ERROR "the run printed nothing")
    endif()
endif()
