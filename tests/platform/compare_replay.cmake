# Records the determinism sequence on this machine, replays it through
# another platform's Ostrel and through this machine's, so that both see the
# very same inputs, and compares the traces: bit for bit (NaNs aside),
# or with MAX_ULPS value by value within that many units in the last place,
# printing per signal how many values differ and by how much.
#   cmake -DRUN=<emulator;replay program> -DLIBRARY=<the platform's library>
#         -DREPLAY=<this machine's replay> -DREFERENCE_LIBRARY=<its Ostrel.so>
#         -DWORK_DIR=... [-DMAX_ULPS=n] -P compare_replay.cmake
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" RUN "${RUN}")
include(${CMAKE_CURRENT_LIST_DIR}/script_support.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(trace ${WORK_DIR}/platform.trace)
set(reference ${WORK_DIR}/reference.trace)
set(sequence ${WORK_DIR}/sequence.calls)
run(${REPLAY} record ${sequence})
run(${RUN} run ${LIBRARY} ${trace} ${sequence})
message(STATUS "${run_output}")
run(${REPLAY} run ${REFERENCE_LIBRARY} ${reference} ${sequence})
message(STATUS "${run_output}")
if(DEFINED MAX_ULPS)
    execute_process(COMMAND ${REPLAY} compare-close ${reference} ${trace} ${MAX_ULPS}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
else()
    execute_process(COMMAND ${REPLAY} compare ${reference} ${trace}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
endif()
message(STATUS "${out}${err}")
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the replay on ${LIBRARY} differs from this machine's")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
