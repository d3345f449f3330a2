# The FMUs in a host that looks in binaries/linux64 on every 64-bit Linux,
# whatever the processor (common_mapping_loader), on aarch64 under qemu and
# on this machine:
#   - <model>-aarch64-linux.fmu loads on aarch64 and gives, step for step,
#     the numbers the universal FMU gives here (NaNs aside);
#   - the universal FMU does not load on aarch64, its linux64 binary being
#     x86-64's: what the per-platform FMU is for;
#   - <model>-aarch64-linux.fmu does not load here: a host on another
#     processor refuses it rather than run it.
#   cmake -DBUILD_DIR=... "-DCROSS_RUN=<emulator>|<aarch64 loader>"
#         -DNATIVE=<this machine's loader> -DWORK_DIR=... -P common_mapping.cmake
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" CROSS_RUN "${CROSS_RUN}")
include(${CMAKE_CURRENT_LIST_DIR}/script_support.cmake)

# refused(<folder> <loader command>...): the loader cannot load the binary and
# says so, naming binaries/linux64.
function(refused dir)
    file(GLOB binary ${dir}/binaries/linux64/*.so)
    if(NOT binary)
        message(FATAL_ERROR "${dir} has no binary in binaries/linux64 to refuse")
    endif()
    execute_process(COMMAND ${ARGN} ${dir} ${dir}.trace
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 3 OR NOT err MATCHES "Failed to load shared library [^\n]*/binaries/linux64/")
        message(FATAL_ERROR "${dir} should not load here (${rc}):\n${out}${err}")
    endif()
    string(STRIP "${err}" err)
    message(STATUS "refused as it should be: ${err}")
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
foreach(model Ostrel OstrelB)
    set(universal ${WORK_DIR}/${model})
    set(aarch64 ${WORK_DIR}/${model}-aarch64-linux)
    unpack(${BUILD_DIR}/${model}.fmu ${universal})
    unpack(${BUILD_DIR}/${model}-aarch64-linux.fmu ${aarch64})

    run(${CROSS_RUN} ${aarch64} ${aarch64}.trace)
    message(STATUS "aarch64: ${run_output}")
    run(${NATIVE} ${universal} ${universal}.trace)
    message(STATUS "x86-64: ${run_output}")
    run(${NATIVE} compare ${universal}.trace ${aarch64}.trace)
    message(STATUS "${run_output}")

    refused(${universal} ${CROSS_RUN})
    refused(${aarch64} ${NATIVE})
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
