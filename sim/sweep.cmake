# The worker pool: independent jobs on worker processes (sweeps, frequency
# points). Standard library and POSIX only.
add_library(ostrel_sim_workers STATIC ${CMAKE_CURRENT_LIST_DIR}/workers.cpp)
target_include_directories(ostrel_sim_workers PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(ostrel_sim_workers PRIVATE ostrel_warnings)

# The sweep's plan, case records and output folder.
find_package(tomlplusplus REQUIRED)
add_library(ostrel_sim_sweep STATIC
    ${CMAKE_CURRENT_LIST_DIR}/sweep_plan.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sweep_case.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sweep_store.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sweep_progress.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sweep_plots.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sweep_run.cpp)
target_include_directories(ostrel_sim_sweep PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(ostrel_sim_sweep PUBLIC ostrel_sim_workers ostrel_sim_analysis tomlplusplus::tomlplusplus
                      PRIVATE ostrel_warnings)

# ostrel-sim sweep, a command of the command line.
target_sources(ostrel_sim_cli PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sweep_command.cpp)
target_link_libraries(ostrel_sim_cli PUBLIC ostrel_sim_sweep)

# The cost of a trace (run.csv) per control period.
#   build/default/sim/ostrel_trace_bench
if(OSTREL_BUILD_BENCH)
    find_package(benchmark REQUIRED)
    add_executable(ostrel_trace_bench ${PROJECT_SOURCE_DIR}/bench/bench_trace.cpp)
    target_link_libraries(ostrel_trace_bench PRIVATE ostrel_sim_core benchmark::benchmark
                          ostrel_warnings)
    add_dependencies(ostrel_trace_bench Ostrel_fmu)
    if(OSTREL_BUILD_TESTS)
        add_test(NAME trace_bench_runs
                 COMMAND ostrel_trace_bench --benchmark_min_time=0.001)
        set_tests_properties(trace_bench_runs PROPERTIES WORKING_DIRECTORY
                             ${CMAKE_CURRENT_BINARY_DIR})
    endif()
endif()

if(OSTREL_BUILD_TESTS)
    add_subdirectory(${PROJECT_SOURCE_DIR}/tests/sweep ${PROJECT_BINARY_DIR}/tests/sweep)
endif()
