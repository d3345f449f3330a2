# Checks that each compiler keeps multiplications and additions apart under
# -ffp-contract=off, builds Ostrel.so six times (each compiler at -O0, -O2,
# -O3) from the same sources, checks the compile commands, replays the fixed sequence through
# each build and through REFERENCE_LIBRARY, and compares every trace with the
# first one.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DREPLAY=<determinism_replay>
#         -DREFERENCE_LIBRARY=<Ostrel.so> -DCOMPILERS="id:cc:cxx|id:cc:cxx"
#         [-DJOBS=2] -P determinism_run.cmake
foreach(var SOURCE_DIR WORK_DIR REPLAY REFERENCE_LIBRARY COMPILERS)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "${var} is not set")
    endif()
endforeach()
if(NOT DEFINED JOBS)
    set(JOBS 2)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/../support/run_command.cmake)

# Every compile command of the library's sources keeps -ffp-contract=off and
# the requested level, and nothing asks for the build machine's instruction
# set.
function(check_compile_commands build_dir level)
    file(READ ${build_dir}/compile_commands.json commands)
    string(JSON count LENGTH "${commands}")
    math(EXPR last "${count} - 1")
    set(library_sources 0)
    foreach(i RANGE ${last})
        string(JSON command GET "${commands}" ${i} command)
        string(JSON file GET "${commands}" ${i} file)
        if(command MATCHES "-march=|-mtune=native|-mfma|-ffast-math|-Ofast|-ffp-contract=(fast|on)")
            message(FATAL_ERROR "${build_dir}: ${file} is compiled with ${CMAKE_MATCH_0}")
        endif()
        if(NOT file MATCHES "/(controller|ports|fmi)/")
            continue()
        endif()
        math(EXPR library_sources "${library_sources} + 1")
        if(NOT command MATCHES " -ffp-contract=off( |$)")
            message(FATAL_ERROR "${build_dir}: ${file} lacks -ffp-contract=off:\n${command}")
        endif()
        if(NOT command MATCHES " ${level}( |$)")
            message(FATAL_ERROR "${build_dir}: ${file} lacks ${level}:\n${command}")
        endif()
    endforeach()
    if(library_sources EQUAL 0)
        message(FATAL_ERROR "${build_dir}: no compile command of the library's sources")
    endif()
endfunction()

# The compiler honours -ffp-contract=off: with an instruction set that has
# fused multiply-add (x86-64-v3), the library's sources compile to no fused
# instruction, while -ffp-contract=fast does give some, so the probe sees them.
set(library_sources
    controller/controller.cpp controller/foc.cpp controller/pi.cpp controller/svpwm.cpp
    controller/safety.cpp controller/observer.cpp controller/trajectory.cpp
    ports/kestu_fmu.cpp fmi/_Ostrel_fmu_wrapper.cpp)
function(count_fused_instructions cxx contract out_var)
    set(total 0)
    foreach(source IN LISTS library_sources)
        run(${cxx} -std=c++20 -O3 -march=x86-64-v3 -ffp-contract=${contract} -fno-fast-math
            -DOSTREL_BUILDING_LIBRARY -I${SOURCE_DIR}/include -S -o - ${SOURCE_DIR}/${source})
        string(REGEX MATCHALL "[ \t]vf(n?)m(add|sub)[0-9]+[sp]d" fused "${run_output}")
        list(LENGTH fused n)
        math(EXPR total "${total} + ${n}")
    endforeach()
    set(${out_var} ${total} PARENT_SCOPE)
endfunction()

function(check_contraction_off id cxx)
    count_fused_instructions(${cxx} off kept_apart)
    count_fused_instructions(${cxx} fast fused)
    if(NOT kept_apart EQUAL 0)
        message(FATAL_ERROR "${id}: ${kept_apart} fused multiply-adds with -ffp-contract=off")
    endif()
    if(fused EQUAL 0)
        message(FATAL_ERROR "${id}: the probe finds no fused multiply-add even with contraction")
    endif()
    message(STATUS "${id}: no fused multiply-add with -ffp-contract=off (${fused} with fast)")
endfunction()

file(MAKE_DIRECTORY ${WORK_DIR})
set(traces "")
string(REPLACE "|" ";" compilers "${COMPILERS}")
foreach(compiler IN LISTS compilers)
    string(REPLACE ":" ";" parts "${compiler}")
    list(GET parts 0 id)
    list(GET parts 1 cc)
    list(GET parts 2 cxx)
    if(NOT EXISTS "${cc}" OR NOT EXISTS "${cxx}")
        message(FATAL_ERROR "compiler ${id} not found: ${cc} ${cxx}")
    endif()
    check_contraction_off(${id} ${cxx})
    foreach(level -O0 -O2 -O3)
        set(build_dir ${WORK_DIR}/${id}${level})
        run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build_dir} -G "Unix Makefiles"
            -DCMAKE_BUILD_TYPE= -DCMAKE_C_COMPILER=${cc} -DCMAKE_CXX_COMPILER=${cxx}
            -DCMAKE_C_FLAGS=${level} -DCMAKE_CXX_FLAGS=${level}
            -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BUILD_SIM=OFF -DOSTREL_BUILD_BENCH=OFF)
        run(${CMAKE_COMMAND} --build ${build_dir} --target Ostrel -j ${JOBS})
        check_compile_commands(${build_dir} ${level})
        set(trace ${WORK_DIR}/${id}${level}.trace)
        run(${REPLAY} run ${build_dir}/Ostrel.so ${trace})
        message(STATUS "${run_output}")
        list(APPEND traces ${trace})
    endforeach()
endforeach()

set(trace ${WORK_DIR}/reference-build.trace)
run(${REPLAY} run ${REFERENCE_LIBRARY} ${trace})
list(APPEND traces ${trace})

list(GET traces 0 first)
list(SUBLIST traces 1 -1 others)
set(failed "")
foreach(trace IN LISTS others)
    execute_process(COMMAND ${REPLAY} compare ${first} ${trace} RESULT_VARIABLE rc
                    OUTPUT_VARIABLE out ERROR_VARIABLE err)
    message(STATUS "${out}${err}")
    if(NOT rc EQUAL 0)
        list(APPEND failed ${trace})
    endif()
endforeach()
if(failed)
    message(FATAL_ERROR "traces differ from ${first}: ${failed}")
endif()
# The traces are large and rewritten on every run.
file(REMOVE ${traces})
list(LENGTH traces n)
message(STATUS "all ${n} traces match")
