# ostrel_test_file(<name> <out_var>): the one file called <name> under
# tests/, wherever the tests' tree keeps it.
function(ostrel_test_file name out_var)
    file(GLOB_RECURSE found ${PROJECT_SOURCE_DIR}/tests/${name})
    list(LENGTH found n)
    if(NOT n EQUAL 1)
        message(FATAL_ERROR "tests/ holds ${n} files called ${name}: ${found}")
    endif()
    set(${out_var} ${found} PARENT_SCOPE)
endfunction()
