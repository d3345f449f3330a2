# The FMU's sources/ as a host on another platform uses them: unpacks each
# FMU, takes the build command its documentation gives, runs it with each
# compiler, checks that the library exports exactly ostrel_gen's list, and
# replays the determinism sequence through the Ostrel builds and, through
# its FMI 3.0 functions, the Ostrel3 builds: bit for bit what the FMU's own
# binary for x86-64 Linux gives (NaNs aside).
#   cmake -DBUILD_DIR=... -DGEN=<ostrel_gen> -DREPLAY=<determinism_replay>
#         "-DCOMPILERS=g++|clang++" -DWORK_DIR=... -P source_build.cmake
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" COMPILERS "${COMPILERS}")
include(${CMAKE_CURRENT_LIST_DIR}/script_support.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
# The replay's command and the folder of x86-64 Linux of each unit that is
# replayed.
set(replay_Ostrel run)
set(folder_Ostrel linux64)
set(replay_Ostrel3 run-fmi3)
set(folder_Ostrel3 x86_64-linux)
foreach(model Ostrel OstrelB Ostrel3)
    set(dir ${WORK_DIR}/${model})
    unpack(${BUILD_DIR}/${model}.fmu ${dir})
    documented_command(${dir} source-build command)
    if(NOT command MATCHES "^c\\+\\+ .* -o ${model}\\.so$")
        message(FATAL_ERROR "${model}.fmu: unexpected build command: ${command}")
    endif()
    gen_export_list(${GEN} ${model} expected)

    set(traces "")
    foreach(compiler IN LISTS COMPILERS)
        get_filename_component(id ${compiler} NAME)
        string(REGEX REPLACE "^c\\+\\+ " "${compiler} " this_command "${command}")
        message(STATUS "${model}: ${this_command}")
        file(REMOVE ${dir}/${model}.so)
        execute_process(COMMAND sh -c "${this_command}" WORKING_DIRECTORY ${dir}
                        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR "the documented command fails with ${compiler}:\n${out}${err}")
        endif()
        set(library ${dir}/${model}-${id}.so)
        file(RENAME ${dir}/${model}.so ${library})

        library_exports(${library} exported)
        if(NOT exported STREQUAL expected)
            message(FATAL_ERROR "${library} does not export exactly ostrel_gen's list:\n${exported}")
        endif()
        if(DEFINED replay_${model})
            set(trace ${dir}/${id}.trace)
            run(${REPLAY} ${replay_${model}} ${library} ${trace})
            message(STATUS "${run_output}")
            list(APPEND traces ${trace})
        endif()
    endforeach()
    if(DEFINED replay_${model})
        set(shipped ${dir}/shipped.trace)
        run(${REPLAY} ${replay_${model}} ${dir}/binaries/${folder_${model}}/${model}.so ${shipped})
        foreach(trace IN LISTS traces)
            run(${REPLAY} compare ${shipped} ${trace})
            message(STATUS "${run_output}")
        endforeach()
    endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
