# A fresh Wine prefix for the Windows tests: made anew, started once and
# waited for, so that the tests after it find it ready.
#   cmake "-DWINE=<env ...;wine64>" "-DWINESERVER=<env ...;wineserver>"
#         -DPREFIX=<folder> -P wine_prefix.cmake
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" WINE "${WINE}")
string(REPLACE "|" ";" WINESERVER "${WINESERVER}")
include(${CMAKE_CURRENT_LIST_DIR}/script_support.cmake)

# A server left from an earlier run of the tests would hold the old prefix.
execute_process(COMMAND ${WINESERVER} -k RESULT_VARIABLE ignored OUTPUT_QUIET ERROR_QUIET)
file(REMOVE_RECURSE ${PREFIX})
run(${WINE} wineboot --init)
run(${WINESERVER} -w)
if(NOT EXISTS ${PREFIX}/system.reg)
    message(FATAL_ERROR "wineboot made no prefix in ${PREFIX}")
endif()
message(STATUS "Wine prefix ready: ${PREFIX}")
