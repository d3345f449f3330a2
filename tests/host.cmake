# Tests of the deliverables as their users see them: the controller, the
# named ports and the FMI interface through a freshly loaded copy of each
# library, the heap use of the libraries, and a program linked against one.

ostrel_add_test(ostrel_host_controller_test SOURCES host_controller_test.cpp)
ostrel_add_test(ostrel_host_fmi_test SOURCES host_fmi_test.cpp)
ostrel_add_test(ostrel_host_ports_test SOURCES host_ports_test.cpp)

# Defines malloc, calloc, realloc and free; exported, so that the libraries
# it loads use them.
ostrel_add_test(ostrel_host_heap_test SOURCES host_heap_test.cpp)
set_target_properties(ostrel_host_heap_test PROPERTIES ENABLE_EXPORTS ON)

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
