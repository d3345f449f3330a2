# Every compile command of the build keeps the arithmetic rules: the
# libraries, the tests, the tools and the simulator are all compiled with
# -ffp-contract=off and -fno-fast-math.
#   cmake -DBUILD_DIR=... -P compile_flags.cmake
cmake_minimum_required(VERSION 3.25)
file(READ ${BUILD_DIR}/compile_commands.json commands)
string(JSON count LENGTH "${commands}")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
    string(JSON file GET "${commands}" ${i} file)
    string(JSON command GET "${commands}" ${i} command)
    if(NOT command MATCHES " -ffp-contract=off( |$)" OR NOT command MATCHES " -fno-fast-math( |$)")
        message(FATAL_ERROR "${file} is compiled without the arithmetic rules:\n${command}")
    endif()
endforeach()
message(STATUS "all ${count} compile commands keep -ffp-contract=off -fno-fast-math")
