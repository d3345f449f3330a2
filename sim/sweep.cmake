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
target_link_libraries(ostrel_sim_sweep PUBLIC ostrel_sim_workers tomlplusplus::tomlplusplus
                      PRIVATE ostrel_warnings)

# ostrel-sim sweep.
# In the command-line library with the other commands that commands.def
# registers, so that every user of command.cpp links.
target_sources(ostrel_sim_cli PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sweep_command.cpp)
target_link_libraries(ostrel_sim_cli PUBLIC ostrel_sim_sweep)

if(OSTREL_BUILD_TESTS)
    add_subdirectory(${PROJECT_SOURCE_DIR}/tests/sweep ${PROJECT_BINARY_DIR}/tests/sweep)
endif()
