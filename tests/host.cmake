# Tests of the deliverables as their users see them: the controller, the
# named ports and the FMI interface through a freshly loaded copy of each
# library, the heap use of the libraries, and a program linked against one.

ostrel_add_test(ostrel_host_controller_test SOURCES host_controller_test.cpp)
ostrel_add_test(ostrel_host_fmi_test SOURCES host_fmi_test.cpp)
ostrel_add_test(ostrel_host_ports_test SOURCES host_ports_test.cpp)

# Defines malloc, calloc, realloc and free; exported, so that the libraries
# it loads use them. AddressSanitizer owns those functions itself, so this
# test is not built with sanitizers.
if(NOT OSTREL_SANITIZE)
    ostrel_add_test(ostrel_host_heap_test SOURCES host_heap_test.cpp)
    set_target_properties(ostrel_host_heap_test PROPERTIES ENABLE_EXPORTS ON)
endif()

# Linked against Ostrel.so, once position-independent and once fixed: the
# fixed executable takes copies of the signal variables.
ostrel_add_test(ostrel_host_native_pie_test SOURCES host_native_test.cpp LIBS Ostrel
                DEFS OSTREL_NATIVE_SUITE=HostNativePie)
target_compile_options(ostrel_host_native_pie_test PRIVATE -fPIE)
target_link_options(ostrel_host_native_pie_test PRIVATE -pie)

ostrel_add_test(ostrel_host_native_fixed_test SOURCES host_native_test.cpp LIBS Ostrel
                DEFS OSTREL_NATIVE_SUITE=HostNativeFixed OSTREL_EXPECT_COPY_RELOCATION=1)
target_compile_options(ostrel_host_native_fixed_test PRIVATE -fno-pie)
target_link_options(ostrel_host_native_fixed_test PRIVATE -no-pie)

# The same programs, each run whole under valgrind's memcheck: no invalid
# access, no use of undefined values, no definite or indirect leak. Labelled
# memcheck; the default test preset leaves them out and the memcheck test
# preset runs only them. Not for sanitized builds (valgrind cannot run them)
# nor for the heap test (its own malloc hides the heap from valgrind).
find_program(VALGRIND valgrind)
if(VALGRIND AND NOT OSTREL_SANITIZE)
    foreach(program IN ITEMS ostrel_host_controller_test ostrel_host_fmi_test
                             ostrel_host_ports_test ostrel_host_native_pie_test
                             ostrel_host_native_fixed_test)
        add_test(NAME memcheck.${program}
            COMMAND ${VALGRIND} --tool=memcheck --leak-check=full
                    --errors-for-leak-kinds=definite,indirect --error-exitcode=1
                    --quiet $<TARGET_FILE:${program}> --gtest_brief=1)
        set_tests_properties(memcheck.${program} PROPERTIES LABELS memcheck)
    endforeach()
endif()
