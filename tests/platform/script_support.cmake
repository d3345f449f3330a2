# What the test scripts share: run() from the tests' own helper, found by
# name wherever the tests' tree keeps it.
file(GLOB_RECURSE ostrel_run_command ${CMAKE_CURRENT_LIST_DIR}/../run_command.cmake)
list(GET ostrel_run_command 0 ostrel_run_command)
include(${ostrel_run_command})
