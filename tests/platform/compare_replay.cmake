# Records the determinism sequence on this machine, replays it twice, so
# that both replays see the very same inputs, and compares the traces:
#   - RUN (<emulator>|<replay program>, or a replay program alone) with its
#     command MODE on LIBRARY: run (the default: the FMI 2.0 units by their
#     signals), run-fmi2 or run-fmi3 (through the FMI functions);
#   - the reference: REFERENCE_RUN (default REPLAY, this machine's) with
#     REFERENCE_MODE (default run) on REFERENCE_LIBRARY.
# The traces are compared with COMPARE: compare (the default, bit for bit
# NaNs aside) or compare-bits (NaNs included); with MAX_ULPS value by value
# within that many units in the last place, printing per signal how many
# values differ and by how much.
#   cmake -DRUN=... [-DMODE=...] -DLIBRARY=... -DREPLAY=<this machine's replay>
#         [-DREFERENCE_RUN=...] [-DREFERENCE_MODE=...] -DREFERENCE_LIBRARY=...
#         [-DCOMPARE=compare-bits | -DMAX_ULPS=n] -DWORK_DIR=... -P compare_replay.cmake
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" RUN "${RUN}")
if(NOT DEFINED MODE)
    set(MODE run)
endif()
if(DEFINED REFERENCE_RUN)
    string(REPLACE "|" ";" REFERENCE_RUN "${REFERENCE_RUN}")
else()
    set(REFERENCE_RUN ${REPLAY})
endif()
if(NOT DEFINED REFERENCE_MODE)
    set(REFERENCE_MODE run)
endif()
if(DEFINED MAX_ULPS)
    set(COMPARE compare-close)
elseif(NOT DEFINED COMPARE)
    set(COMPARE compare)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/script_support.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(trace ${WORK_DIR}/platform.trace)
set(reference ${WORK_DIR}/reference.trace)
set(sequence ${WORK_DIR}/sequence.calls)
run(${REPLAY} record ${sequence})
run(${RUN} ${MODE} ${LIBRARY} ${trace} ${sequence})
message(STATUS "${run_output}")
run(${REFERENCE_RUN} ${REFERENCE_MODE} ${REFERENCE_LIBRARY} ${reference} ${sequence})
message(STATUS "${run_output}")
execute_process(COMMAND ${REPLAY} ${COMPARE} ${reference} ${trace} ${MAX_ULPS}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message(STATUS "${out}${err}")
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the replay of ${LIBRARY} (${MODE}) differs from that of "
                        "${REFERENCE_LIBRARY} (${REFERENCE_MODE})")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
