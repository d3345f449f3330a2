# What the build hands out: the deliverables' export lists, the FMUs, the
# installed package, the generated docs and the formatting of the sources.

# A sanitized build's libraries also need the sanitizer runtimes.
set(example_flags "")
if(OSTREL_SANITIZE)
    ostrel_add_test(exports_test SOURCES exports_test.cpp DEFS OSTREL_SANITIZED=1)
    set(example_flags "-fsanitize=${OSTREL_SANITIZE}")
else()
    ostrel_add_test(exports_test SOURCES exports_test.cpp)
endif()

# The FMU archives and the generator of their documents. libxml2 reads the
# description and the documentation, libarchive the archive.
find_package(LibXml2 REQUIRED)
string(REPLACE ";" "," library_files
       "${OSTREL_LIBRARY_SOURCES};${OSTREL_PUBLIC_HEADERS};${OSTREL_INTERNAL_HEADERS}")
ostrel_add_test(model_description_test SOURCES model_description_test.cpp
    LIBS LibXml2::LibXml2 LibArchive::LibArchive ostrel_gen_core
    DEFS OSTREL_GEN="$<TARGET_FILE:ostrel_gen>" OSTREL_ZIP="$<TARGET_FILE:ostrel_zip>"
         OSTREL_DATE_EPOCH=${OSTREL_DATE_EPOCH} OSTREL_VERSION_TEXT="${PROJECT_VERSION}"
         OSTREL_LIBRARY_FILES="${library_files}")
ostrel_add_test(fmu_generator_test SOURCES fmu_generator_test.cpp
    LIBS LibXml2::LibXml2 ostrel_gen_core)

add_test(NAME install_package
    COMMAND ${CMAKE_COMMAND}
        -DBUILD_DIR=${PROJECT_BINARY_DIR}
        -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
        -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/install_package
        "-DEXAMPLE_FLAGS=${example_flags}"
        -P ${CMAKE_CURRENT_SOURCE_DIR}/install_package.cmake)

# docs/signals.md must be what the generator writes from the signal table.
set(generated_doc ${CMAKE_CURRENT_BINARY_DIR}/signals.md)
add_custom_command(OUTPUT ${generated_doc}
    COMMAND ostrel_gen signals-doc > ${generated_doc}
    DEPENDS ostrel_gen)
add_custom_target(generated_signals_doc ALL DEPENDS ${generated_doc})
add_test(NAME signals_doc_is_current
    COMMAND ${CMAKE_COMMAND} -E compare_files ${generated_doc}
            ${PROJECT_SOURCE_DIR}/docs/signals.md)

find_program(CLANG_FORMAT clang-format)
if(CLANG_FORMAT)
    file(GLOB_RECURSE formatted_sources CONFIGURE_DEPENDS
        ${PROJECT_SOURCE_DIR}/controller/*.cpp ${PROJECT_SOURCE_DIR}/ports/*.cpp
        ${PROJECT_SOURCE_DIR}/fmi/*.cpp ${PROJECT_SOURCE_DIR}/include/*.h
        ${PROJECT_SOURCE_DIR}/tools/*.cpp ${PROJECT_SOURCE_DIR}/sim/*.cpp
        ${PROJECT_SOURCE_DIR}/sim/*.h ${PROJECT_SOURCE_DIR}/tests/*.cpp
        ${PROJECT_SOURCE_DIR}/tests/*.h ${PROJECT_SOURCE_DIR}/bench/*.cpp
        ${PROJECT_SOURCE_DIR}/examples/*.c ${PROJECT_SOURCE_DIR}/fuzz/*.cpp
        ${PROJECT_SOURCE_DIR}/fuzz/*.h)
    add_test(NAME sources_are_formatted
        COMMAND ${CLANG_FORMAT} --dry-run -Werror ${formatted_sources})
endif()
