# The FMU's sources/ built for Windows with the MinGW-w64 command its
# documentation gives: the DLL exports exactly ostrel_gen's list and, run
# under Wine on the sequence recorded on this machine, replays bit for bit
# what the FMU's own win64 DLL gives.
#   cmake -DBUILD_DIR=... -DGEN=<ostrel_gen> -DREPLAY=<this machine's replay>
#         -DCOMPILER=<x86_64-w64-mingw32-g++> -DOBJDUMP=<its objdump>
#         "-DRUN=<env ...|wine64|determinism_replay.exe>" -DWORK_DIR=...
#         -P source_build_windows.cmake
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" RUN "${RUN}")
include(${CMAKE_CURRENT_LIST_DIR}/script_support.cmake)

set(model Ostrel)
set(dir ${WORK_DIR}/${model})
file(REMOVE_RECURSE ${WORK_DIR})
unpack(${BUILD_DIR}/${model}.fmu ${dir})
documented_command(${dir} source-build-windows command)
if(NOT command MATCHES "^x86_64-w64-mingw32-g\\+\\+ (.+)$")
    message(FATAL_ERROR "${model}.fmu: unexpected Windows build command: ${command}")
endif()
set(command "${COMPILER} ${CMAKE_MATCH_1}")
message(STATUS "${command}")
execute_process(COMMAND sh -c "${command}" WORKING_DIRECTORY ${dir}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the documented Windows command fails:\n${out}${err}")
endif()

gen_export_list(${GEN} ${model} expected)
library_exports(${dir}/${model}.dll exported OBJDUMP ${OBJDUMP})
if(NOT exported STREQUAL expected)
    message(FATAL_ERROR "the source-built DLL does not export exactly ostrel_gen's list:\n${exported}")
endif()

set(sequence ${WORK_DIR}/sequence.calls)
run(${REPLAY} record ${sequence})
run(${RUN} run ${dir}/${model}.dll ${WORK_DIR}/built.trace ${sequence})
message(STATUS "${run_output}")
run(${RUN} run ${dir}/binaries/win64/${model}.dll ${WORK_DIR}/shipped.trace ${sequence})
run(${REPLAY} compare ${WORK_DIR}/shipped.trace ${WORK_DIR}/built.trace)
message(STATUS "${run_output}")
file(REMOVE_RECURSE ${WORK_DIR})
