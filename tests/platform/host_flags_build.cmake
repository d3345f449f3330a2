# The FMU's sources/ built the way a host builds a source FMU with its own
# compiler and none of the documented flags: no -std (the compiler's default
# level: gnu++17 for g++ 12, gnu++14 for clang++ 14), no -ffp-contract, no
# definition and no export list, only an optimisation level and what makes
# a shared library. For each compiler and level, the determinism sequence
# replayed through the result must give the numbers of the FMU's own binary
# for this platform bit for bit (NaNs aside). REPLAY_MODE is the replay's
# command: run (the FMI 2.0 units, by their signals), run-fmi3 (Ostrel3).
#
# With CHECK_SOURCES, also: every source file includes fp_contract_off.h
# before anything else, every header the sources include is in sources/
# (g++ -MM), and the sources compile as ISO C++14, C++17 and C++20 with
# -pedantic-errors with every compiler.
#
#   cmake -DFMU=<Ostrel.fmu> -DPLATFORM=<folder of its binary> [-DREPLAY_MODE=run-fmi3]
#         "-DRUN=[<emulator>|]<determinism_replay for the platform>"
#         -DCOMPARE=<this machine's determinism_replay>
#         "-DCOMPILERS=g++|clang++" "-DLEVELS=-O2|-O3" [-DCHECK_SOURCES=ON]
#         -DWORK_DIR=... -P host_flags_build.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var FMU PLATFORM RUN COMPARE COMPILERS LEVELS WORK_DIR)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "${var} is not set")
    endif()
endforeach()
if(NOT DEFINED REPLAY_MODE)
    set(REPLAY_MODE run)
endif()
string(REPLACE "|" ";" RUN "${RUN}")
string(REPLACE "|" ";" COMPILERS "${COMPILERS}")
string(REPLACE "|" ";" LEVELS "${LEVELS}")
include(${CMAKE_CURRENT_LIST_DIR}/script_support.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
unpack(${FMU} ${WORK_DIR})
file(GLOB sources RELATIVE ${WORK_DIR} ${WORK_DIR}/sources/*.cpp)
get_filename_component(model ${FMU} NAME_WE)

if(CHECK_SOURCES)
    foreach(source IN LISTS sources)
        file(STRINGS ${WORK_DIR}/${source} includes REGEX "^#include ")
        list(GET includes 0 first_include)
        if(NOT first_include STREQUAL "#include \"fp_contract_off.h\"")
            message(FATAL_ERROR "${source} includes ${first_include} first, not fp_contract_off.h: "
                                "a host's build may contract its arithmetic")
        endif()
    endforeach()
    list(GET COMPILERS 0 first_compiler)
    run(${first_compiler} -MM ${sources} WORKING_DIRECTORY ${WORK_DIR})
    string(REGEX REPLACE "\\\\\n" " " dependencies "${run_output}")
    string(REGEX MATCHALL "[^ \n:]+\\.(h|def|hpp)" headers "${dependencies}")
    list(REMOVE_DUPLICATES headers)
    foreach(header IN LISTS headers)
        if(NOT header MATCHES "^sources/[^/]+$")
            message(FATAL_ERROR "the sources include ${header}, which is not in sources/")
        endif()
    endforeach()
    foreach(compiler IN LISTS COMPILERS)
        foreach(level -std=c++14 -std=c++17 -std=c++20)
            run(${compiler} ${level} -pedantic-errors -Wall -Wextra -Werror -fsyntax-only
                ${sources} WORKING_DIRECTORY ${WORK_DIR})
        endforeach()
    endforeach()
    list(LENGTH headers n)
    message(STATUS "the sources include ${n} headers, all in sources/; they compile as "
                   "ISO C++14, C++17 and C++20 with ${COMPILERS}")
endif()

set(shipped ${WORK_DIR}/shipped.trace)
run(${RUN} ${REPLAY_MODE} ${WORK_DIR}/binaries/${PLATFORM}/${model}.so ${shipped})
foreach(compiler IN LISTS COMPILERS)
    foreach(level IN LISTS LEVELS)
        get_filename_component(id ${compiler} NAME)
        set(library ${WORK_DIR}/${model}-${id}${level}.so)
        set(command ${compiler} ${level} -shared -fPIC ${sources} -o ${library})
        string(REPLACE ";" " " shown "${command}")
        message(STATUS "${shown}")
        execute_process(COMMAND ${command} WORKING_DIRECTORY ${WORK_DIR}
                        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
        if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
            message(FATAL_ERROR "a host's build fails or warns (${rc}):\n${out}${err}")
        endif()
        set(trace ${WORK_DIR}/${id}${level}.trace)
        run(${RUN} ${REPLAY_MODE} ${library} ${trace})
        execute_process(COMMAND ${COMPARE} compare ${shipped} ${trace}
                        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
        message(STATUS "${out}${err}")
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR "${shown}: the replay differs from binaries/${PLATFORM}")
        endif()
    endforeach()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
