# The platform this build makes the libraries for, the generator that writes
# their export lists, and the rules every target of the project is built by.

# OSTREL_PLATFORM: the FMU's binaries folder of this build's libraries, and
# OSTREL_LIBRARY_SUFFIX their file ending. linux64 is 64-bit x86 Linux, as
# FMI 2.0 names it; the platforms it does not name go by the FMI 3.0 tuples.
if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(OSTREL_PLATFORM win64)
    set(OSTREL_LIBRARY_SUFFIX .dll)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
    set(OSTREL_PLATFORM linux64)
    set(OSTREL_LIBRARY_SUFFIX .so)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(OSTREL_PLATFORM aarch64-linux)
    set(OSTREL_LIBRARY_SUFFIX .so)
else()
    message(FATAL_ERROR "Ostrel builds for x86-64 Linux, aarch64 Linux and 64-bit Windows; "
                        "elsewhere build from the FMU's sources/ folder")
endif()

# OSTREL_GEN_COMMAND runs the generator on the build machine. A cross build
# takes a host build's ostrel_gen (OSTREL_GEN_EXECUTABLE) or builds one
# itself with the host's compiler.
set(OSTREL_GEN_EXECUTABLE "" CACHE FILEPATH "The build machine's ostrel_gen, for a cross build")
if(NOT CMAKE_CROSSCOMPILING)
    set(OSTREL_GEN_COMMAND ostrel_gen)
    set(OSTREL_GEN_TARGET ostrel_gen)
elseif(OSTREL_GEN_EXECUTABLE)
    set(OSTREL_GEN_COMMAND ${OSTREL_GEN_EXECUTABLE})
    set(OSTREL_GEN_TARGET "")
else()
    include(ExternalProject)
    set(host_tools ${PROJECT_BINARY_DIR}/host-tools)
    ExternalProject_Add(ostrel_host_tools
        SOURCE_DIR ${PROJECT_SOURCE_DIR}
        BINARY_DIR ${host_tools}
        CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BUILD_BENCH=OFF
                   -DOSTREL_BUILD_SIM=OFF -DOSTREL_BUILD_FMU=OFF -DOSTREL_BUILD_PLATFORM_TESTS=OFF
        BUILD_COMMAND ${CMAKE_COMMAND} --build ${host_tools} --target ostrel_gen
        INSTALL_COMMAND ""
        BUILD_BYPRODUCTS ${host_tools}/ostrel_gen)
    set(OSTREL_GEN_COMMAND ${host_tools}/ostrel_gen)
    set(OSTREL_GEN_TARGET ostrel_host_tools)
endif()

# ostrel_export_list(<model>): links <model> so that it exports exactly the
# names ostrel_gen lists for it (the signals, the functions; OstrelB without
# kestu_task_runs) and depends on nothing beyond the platform's own
# libraries.
function(ostrel_export_list model)
    if(WIN32)
        # The .def file names every export, the signals as DATA; the GCC
        # runtime is linked in, so the DLL imports only from KERNEL32.dll
        # and msvcrt.dll. No time stamp: the same sources give the same bytes.
        set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${model}.def)
        add_custom_command(OUTPUT ${list_file}
            COMMAND ${OSTREL_GEN_COMMAND} def ${model} > ${list_file}
            DEPENDS ${OSTREL_GEN_TARGET}
            COMMENT "Export list of ${model}.dll")
        target_sources(${model} PRIVATE ${list_file})
        target_link_options(${model} PRIVATE -static -Wl,--no-insert-timestamp
                            -Wl,--gc-sections)
    else()
        set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${model}.map)
        add_custom_command(OUTPUT ${list_file}
            COMMAND ${OSTREL_GEN_COMMAND} version-script ${model} > ${list_file}
            DEPENDS ${OSTREL_GEN_TARGET}
            COMMENT "Export list of ${model}.so")
        add_custom_target(${model}_map DEPENDS ${list_file})
        add_dependencies(${model} ${model}_map)
        set_target_properties(${model} PROPERTIES LINK_DEPENDS ${list_file})
        # Why -Bsymbolic-functions and no -Bsymbolic: "Building the two
        # deliverables" in docs/design.md.
        target_link_options(${model} PRIVATE
            -Wl,--version-script=${list_file} -Wl,--gc-sections -Wl,-z,defs -Wl,--as-needed
            -Wl,-Bsymbolic-functions)
        target_link_libraries(${model} PRIVATE m)
    endif()
endfunction()

# ostrel_apply_project_flags(<folder>): the C++ and C levels, the arithmetic
# rules and the sanitizers on every target built in <folder> and below.
# Numbers are reproduced bit for bit: every operation is rounded on its own,
# in the written order, in the libraries, the tests and the simulator alike.
function(ostrel_apply_project_flags dir)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
            continue()
        endif()
        set_target_properties(${target} PROPERTIES
            CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF
            C_STANDARD 11 C_STANDARD_REQUIRED ON)
        target_compile_options(${target} PRIVATE -ffp-contract=off -fno-fast-math)
        if(OSTREL_SANITIZE)
            target_compile_options(${target} PRIVATE -fsanitize=${OSTREL_SANITIZE}
                                   -fno-sanitize-recover=all -fno-omit-frame-pointer)
            if(NOT type STREQUAL "OBJECT_LIBRARY")
                target_link_options(${target} PRIVATE -fsanitize=${OSTREL_SANITIZE})
            endif()
        endif()
    endforeach()
    get_property(folders DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(folder IN LISTS folders)
        ostrel_apply_project_flags(${folder})
    endforeach()
endfunction()
