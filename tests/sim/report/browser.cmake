# The reports in a real browser: Debian's chromium, headless, driven by
# playwright-core (npm, pinned by package-lock.json, installed by
# scripts/deps with npm ci; it never downloads a browser of its own). The
# outputs are made first (report_outputs.cmake: runs, sweeps with kept
# traces, frequency responses, tune --verify), then browser.test.mjs loads
# every report with the network off and works it as a user would;
# screenshots land in report-screenshots/. Label browser: its own stage of
# scripts/check (cmake --workflow --preset browser).
find_program(OSTREL_NODE node)
find_program(OSTREL_CHROMIUM NAMES chromium chromium-browser)
set(report_out ${sim_test_dir}/reports)
set(report_shots ${CMAKE_BINARY_DIR}/report-screenshots)
add_test(NAME sim_report_outputs
    COMMAND ${CMAKE_COMMAND} -DSIM=$<TARGET_FILE:ostrel-sim> -DOUT=${report_out}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/report_outputs.cmake)
set_tests_properties(sim_report_outputs PROPERTIES LABELS browser
                     FIXTURES_SETUP report_outputs TIMEOUT 300)
if(NOT OSTREL_NODE OR NOT OSTREL_CHROMIUM OR
   NOT EXISTS ${PROJECT_SOURCE_DIR}/node_modules/playwright-core/package.json)
    # Said where it is run, not hidden: the browser stage fails here.
    add_test(NAME sim_report_browser
        COMMAND ${CMAKE_COMMAND} -E echo
                "node, chromium or playwright-core is missing: run scripts/deps")
    set_tests_properties(sim_report_browser PROPERTIES LABELS browser WILL_FAIL TRUE)
    return()
endif()
add_test(NAME sim_report_browser
    COMMAND ${OSTREL_NODE} --test --test-reporter=tap ${CMAKE_CURRENT_SOURCE_DIR}/browser.test.mjs)
set_tests_properties(sim_report_browser PROPERTIES
    LABELS browser FIXTURES_REQUIRED report_outputs TIMEOUT 600
    ENVIRONMENT "REPORT_OUT=${report_out};REPORT_SHOTS=${report_shots};CHROMIUM=${OSTREL_CHROMIUM}")
