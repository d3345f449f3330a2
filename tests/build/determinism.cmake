# The controller gives the same numbers whatever compiler and optimisation
# level build it: six builds of Ostrel.so (g++ and clang++, each at -O0, -O2
# and -O3) and the default build's own replay one fixed sequence of calls,
# and every trace must match the first. Labelled determinism (test preset
# determinism runs it alone). Not in sanitized builds: the reference library
# there carries the sanitizers, and the six builds would only repeat.

add_executable(determinism_replay determinism_replay.cpp)
target_include_directories(determinism_replay PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(determinism_replay PRIVATE ostrel_internal ostrel_warnings ${CMAKE_DL_LIBS})

find_program(DETERMINISM_GXX g++)
find_program(DETERMINISM_GCC gcc)
find_program(DETERMINISM_CLANGXX clang++)
find_program(DETERMINISM_CLANG clang)
# A missing compiler fails the test (scripts/deps installs both).
if(NOT OSTREL_SANITIZE)
    add_test(NAME determinism_across_builds
        COMMAND ${CMAKE_COMMAND}
            -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/determinism
            -DREPLAY=$<TARGET_FILE:determinism_replay>
            -DREFERENCE_LIBRARY=$<TARGET_FILE:Ostrel>
            "-DCOMPILERS=gcc:${DETERMINISM_GCC}:${DETERMINISM_GXX}|clang:${DETERMINISM_CLANG}:${DETERMINISM_CLANGXX}"
            -P ${CMAKE_CURRENT_SOURCE_DIR}/determinism_run.cmake)
    set_tests_properties(determinism_across_builds PROPERTIES LABELS determinism TIMEOUT 900)
endif()

# The FMI 3.0 unit gives the FMI 2.0 unit's numbers bit for bit when a host
# drives both through their FMI functions with the same sequence.
add_test(NAME fmi3_replay_matches_fmi2
    COMMAND ${CMAKE_COMMAND} -DREPLAY=$<TARGET_FILE:determinism_replay>
            -DRUN=$<TARGET_FILE:determinism_replay> -DMODE=run-fmi3
            -DLIBRARY=$<TARGET_FILE:Ostrel3> -DREFERENCE_MODE=run-fmi2
            -DREFERENCE_LIBRARY=$<TARGET_FILE:Ostrel> -DCOMPARE=compare-bits
            -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/fmi_replays
            -P ${PROJECT_SOURCE_DIR}/tests/platform/compare_replay.cmake)
