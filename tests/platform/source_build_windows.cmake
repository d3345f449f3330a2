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
file(MAKE_DIRECTORY ${dir})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${BUILD_DIR}/${model}.fmu
                WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot unpack ${model}.fmu")
endif()
file(READ ${dir}/documentation/index.html html)
if(NOT html MATCHES "<pre id=\"source-build-windows\">x86_64-w64-mingw32-g\\+\\+ ([^<]+)</pre>")
    message(FATAL_ERROR "${model}.fmu: the documentation gives no Windows build command")
endif()
set(command "${COMPILER} ${CMAKE_MATCH_1}")
message(STATUS "${command}")
execute_process(COMMAND sh -c "${command}" WORKING_DIRECTORY ${dir}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the documented Windows command fails:\n${out}${err}")
endif()

run(${GEN} export-list ${model})
string(REGEX REPLACE "\n$" "" expected "${run_output}")
string(REPLACE "\n" ";" expected "${expected}")
list(SORT expected)
run(${OBJDUMP} -p ${dir}/${model}.dll)
string(FIND "${run_output}" "[Ordinal/Name Pointer] Table" from)
string(SUBSTRING "${run_output}" ${from} -1 names)
string(FIND "${names}" "\n\n" to)
string(SUBSTRING "${names}" 0 ${to} names)
string(REGEX MATCHALL "\\[ *[0-9]+\\] [A-Za-z_0-9]+" rows "${names}")
list(TRANSFORM rows REPLACE "^\\[ *[0-9]+\\] " "")
list(SORT rows)
if(NOT rows STREQUAL expected)
    message(FATAL_ERROR "the source-built DLL does not export exactly ostrel_gen's list:\n${rows}")
endif()

set(sequence ${WORK_DIR}/sequence.calls)
run(${REPLAY} record ${sequence})
run(${RUN} run ${dir}/${model}.dll ${WORK_DIR}/built.trace ${sequence})
message(STATUS "${run_output}")
run(${RUN} run ${dir}/binaries/win64/${model}.dll ${WORK_DIR}/shipped.trace ${sequence})
run(${REPLAY} compare ${WORK_DIR}/shipped.trace ${WORK_DIR}/built.trace)
message(STATUS "${run_output}")
file(REMOVE_RECURSE ${WORK_DIR})
