# The FMUs Ostrel.fmu and OstrelB.fmu (FMI 2.0) and Ostrel3.fmu (FMI 3.0,
# further down): zip archives with, at their root,
#   modelDescription.xml
#   binaries/<platform>/<model>.so or .dll   this build's, then each of
#                                            OSTREL_FMU_PLATFORMS
#   sources/                                 the library's sources and headers,
#                                            the export lists <model>.map, .def,
#                                            buildDescription.xml
#   documentation/index.html
# and, when they carry other platforms, <model>-<platform>.fmu of the FMI 2.0
# units with the binary of one platform (at the end of this file). Ostrel3
# needs none: FMI 3.0 hosts look for their platform's tuple on every
# processor.
# The staging folder fmu/<model> keeps the same files unpacked, for hosts
# that read a folder.

# ostrel_zip packs the FMU: an archive that depends on file contents only.
find_package(LibArchive REQUIRED)
add_executable(ostrel_zip tools/ostrel_zip.cpp)
target_link_libraries(ostrel_zip PRIVATE LibArchive::LibArchive ostrel_warnings)

# The date the FMUs carry (generationDateAndTime and the archive entries):
# SOURCE_DATE_EPOCH when the configuring environment sets it, else
# 1980-01-01T00:00:00Z. Never the clock: the archives are the same bytes
# from build to build.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(OSTREL_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
    set(OSTREL_DATE_EPOCH 315532800)
endif()
if(NOT OSTREL_DATE_EPOCH MATCHES "^[0-9]+$" OR OSTREL_DATE_EPOCH LESS 315532800)
    message(FATAL_ERROR "SOURCE_DATE_EPOCH=${OSTREL_DATE_EPOCH}: need whole seconds, 1980 or later")
endif()

# ---- The other platforms' libraries -----------------------------------------
# Each comes from a build of this project with that platform's toolchain
# file, in platforms/<platform>, with this build's ostrel_gen. A platform
# whose cross compiler is missing is left out of the FMUs with a warning
# (and the dist preset's tests then fail).
include(ExternalProject)

# Whether the compiler of cmake/toolchains/<platform>.cmake is installed.
function(ostrel_cross_compiler_found platform out_var)
    include(${PROJECT_SOURCE_DIR}/cmake/toolchains/${platform}.cmake)
    find_program(compiler ${CMAKE_CXX_COMPILER} NO_CACHE)
    if(compiler)
        set(${out_var} TRUE PARENT_SCOPE)
    else()
        set(${out_var} FALSE PARENT_SCOPE)
    endif()
endfunction()

set(OSTREL_FMU_PLATFORMS_BUILT ${OSTREL_PLATFORM})
foreach(platform IN LISTS OSTREL_FMU_PLATFORMS)
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/cmake/toolchains/${platform}.cmake)
        message(FATAL_ERROR "OSTREL_FMU_PLATFORMS: no toolchain for '${platform}' "
                            "(known: aarch64-linux, win64)")
    endif()
    ostrel_cross_compiler_found(${platform} found)
    if(NOT found)
        message(WARNING "the cross compiler for ${platform} is missing: the FMUs leave it out")
        continue()
    endif()
    set(dir ${PROJECT_BINARY_DIR}/platforms/${platform})
    set(suffix .so)
    if(platform STREQUAL "win64")
        set(suffix .dll)
    endif()
    ExternalProject_Add(ostrel_platform_${platform}
        SOURCE_DIR ${PROJECT_SOURCE_DIR}
        BINARY_DIR ${dir}
        CMAKE_ARGS --toolchain ${PROJECT_SOURCE_DIR}/cmake/toolchains/${platform}.cmake
                   -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
                   -DOSTREL_GEN_EXECUTABLE=$<TARGET_FILE:ostrel_gen>
                   -DOSTREL_WERROR=${OSTREL_WERROR}
                   -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BUILD_BENCH=OFF -DOSTREL_BUILD_SIM=OFF
                   -DOSTREL_BUILD_FMU=OFF -DOSTREL_FMU_PLATFORMS=
                   -DOSTREL_BUILD_PLATFORM_TESTS=${OSTREL_BUILD_PLATFORM_TESTS}
        INSTALL_COMMAND ""
        BUILD_ALWAYS ON
        DEPENDS ostrel_gen
        BUILD_BYPRODUCTS ${dir}/Ostrel${suffix} ${dir}/OstrelB${suffix} ${dir}/Ostrel3${suffix})
    set(OSTREL_PLATFORM_DIR_${platform} ${dir})
    set(OSTREL_PLATFORM_SUFFIX_${platform} ${suffix})
    list(APPEND OSTREL_FMU_PLATFORMS_BUILT ${platform})
endforeach()

# ---- sources/ ---------------------------------------------------------------
# ostrel_fmu_sources(<prefix> <what> SOURCES <file>... HEADERS <file>...)
# sets <prefix>_FILES (the absolute paths), <prefix>_NAMES (every file's
# name, sources first) and <prefix>_COMPILED (the names of SOURCES) of an
# FMU's sources/. `what` names the files in the error of two files of one
# name: sources/ is one folder.
function(ostrel_fmu_sources prefix what)
    cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "SOURCES;HEADERS")
    set(files "")
    set(names "")
    set(compiled "")
    foreach(file IN LISTS arg_SOURCES arg_HEADERS)
        get_filename_component(name ${file} NAME)
        if(name IN_LIST names)
            message(FATAL_ERROR "two ${what} are called ${name}: sources/ is one folder")
        endif()
        list(APPEND names ${name})
        list(APPEND files ${PROJECT_SOURCE_DIR}/${file})
    endforeach()
    foreach(file IN LISTS arg_SOURCES)
        get_filename_component(name ${file} NAME)
        list(APPEND compiled ${name})
    endforeach()
    set(${prefix}_FILES ${files} PARENT_SCOPE)
    set(${prefix}_NAMES ${names} PARENT_SCOPE)
    set(${prefix}_COMPILED ${compiled} PARENT_SCOPE)
endfunction()

ostrel_fmu_sources(OSTREL_FMU_SOURCES "library files"
    SOURCES ${OSTREL_LIBRARY_SOURCES}
    HEADERS ${OSTREL_PUBLIC_HEADERS} ${OSTREL_INTERNAL_HEADERS})

# ---- The archives -----------------------------------------------------------
# ostrel_fmu_library(<model> <platform> <library_var> <name_var>) sets the
# path of <model>'s library built for <platform> (this build's target file,
# or the platform build's file) and its file name in the FMU.
function(ostrel_fmu_library model platform library_var name_var)
    if(platform STREQUAL OSTREL_PLATFORM)
        set(${library_var} $<TARGET_FILE:${model}> PARENT_SCOPE)
        set(${name_var} ${model}${OSTREL_LIBRARY_SUFFIX} PARENT_SCOPE)
    else()
        set(name ${model}${OSTREL_PLATFORM_SUFFIX_${platform}})
        set(${library_var} ${OSTREL_PLATFORM_DIR_${platform}}/${name} PARENT_SCOPE)
        set(${name_var} ${name} PARENT_SCOPE)
    endif()
endfunction()

# ostrel_fmu(<model> <FMI version> FOLDERS <folder>... FILES <file>...
#            COMPILED <name>... IN_SOURCES <name>...)
# packs <model>.fmu, staged in fmu/<model>: modelDescription.xml of that
# FMI version (2.0 lists the COMPILED files), binaries/<folder>/ with the
# library of each of OSTREL_FMU_PLATFORMS_BUILT (FOLDERS, in that order),
# sources/ with FILES and the generated <model>.map, <model>.def and
# buildDescription.xml (IN_SOURCES: every name in sources/, in the
# archive's order), and documentation/index.html, which lists FOLDERS.
function(ostrel_fmu model version)
    cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "FOLDERS;FILES;COMPILED;IN_SOURCES")
    if(version STREQUAL "2.0")
        set(description model-description ${model} ${OSTREL_DATE_EPOCH} ${arg_COMPILED})
        set(documentation fmu-documentation)
    else()
        set(description fmi3-model-description ${model} ${OSTREL_DATE_EPOCH})
        set(documentation fmi3-documentation)
    endif()
    set(fmu_dir ${CMAKE_CURRENT_BINARY_DIR}/fmu/${model})
    set(fmu_file ${CMAKE_CURRENT_BINARY_DIR}/${model}.fmu)
    set(entries modelDescription.xml)
    set(copies "")
    set(depends ostrel_gen ostrel_zip ${model})
    foreach(platform folder IN ZIP_LISTS OSTREL_FMU_PLATFORMS_BUILT arg_FOLDERS)
        ostrel_fmu_library(${model} ${platform} library name)
        if(NOT platform STREQUAL OSTREL_PLATFORM)
            list(APPEND depends ostrel_platform_${platform} ${library})
        endif()
        list(APPEND entries binaries/${folder}/${name})
        list(APPEND copies
             COMMAND ${CMAKE_COMMAND} -E make_directory ${fmu_dir}/binaries/${folder}
             COMMAND ${CMAKE_COMMAND} -E copy ${library} ${fmu_dir}/binaries/${folder}/)
    endforeach()
    foreach(name IN LISTS arg_IN_SOURCES)
        list(APPEND entries sources/${name})
    endforeach()
    list(APPEND entries documentation/index.html)

    add_custom_command(OUTPUT ${fmu_file}
        COMMAND ${CMAKE_COMMAND} -E rm -rf ${fmu_dir}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${fmu_dir}/sources ${fmu_dir}/documentation
        COMMAND ostrel_gen ${description} > ${fmu_dir}/modelDescription.xml
        ${copies}
        COMMAND ${CMAKE_COMMAND} -E copy ${arg_FILES} ${fmu_dir}/sources/
        COMMAND ostrel_gen version-script ${model} > ${fmu_dir}/sources/${model}.map
        COMMAND ostrel_gen def ${model} > ${fmu_dir}/sources/${model}.def
        COMMAND ostrel_gen build-description ${model} ${version} ${arg_COMPILED}
                > ${fmu_dir}/sources/buildDescription.xml
        COMMAND ostrel_gen ${documentation} ${model} ${arg_FOLDERS}
                > ${fmu_dir}/documentation/index.html
        COMMAND ostrel_zip ${fmu_file} ${OSTREL_DATE_EPOCH} ${fmu_dir} ${entries}
        DEPENDS ${depends} ${arg_FILES}
        COMMENT "FMU ${model}.fmu (FMI ${version}): ${arg_FOLDERS} and sources")
    add_custom_target(${model}_fmu ALL DEPENDS ${fmu_file})
endfunction()

# The FMI 2.0 units: binaries/<platform>, sources/ with the export lists
# before buildDescription.xml.
foreach(model IN LISTS OSTREL_MODELS)
    set(OSTREL_FMU_IN_SOURCES_${model}
        ${OSTREL_FMU_SOURCES_NAMES} ${model}.map ${model}.def buildDescription.xml)
    ostrel_fmu(${model} 2.0
        FOLDERS ${OSTREL_FMU_PLATFORMS_BUILT}
        FILES ${OSTREL_FMU_SOURCES_FILES}
        COMPILED ${OSTREL_FMU_SOURCES_COMPILED}
        IN_SOURCES ${OSTREL_FMU_IN_SOURCES_${model}})
endforeach()

# ---- Ostrel3.fmu, FMI 3.0 ---------------------------------------------------
#   modelDescription.xml                     FMI 3.0, Float64 variables
#   binaries/<tuple>/Ostrel3.so or .dll      the same platforms, named by their
#                                            FMI 3.0 platform tuples
#   sources/                                 the sources and headers of
#                                            OSTREL_FMI3_SOURCES, their
#                                            buildDescription.xml and the
#                                            export lists Ostrel3.map, .def
#   documentation/index.html
# staged unpacked in fmu/Ostrel3 like the others.
set(OSTREL_FMI3_TUPLE_linux64 x86_64-linux)
set(OSTREL_FMI3_TUPLE_aarch64-linux aarch64-linux)
set(OSTREL_FMI3_TUPLE_win64 x86_64-windows)

ostrel_fmu_sources(fmi3_sources "files of Ostrel3"
    SOURCES ${OSTREL_FMI3_SOURCES} HEADERS ${OSTREL_FMI3_HEADERS})
set(tuples "")
foreach(platform IN LISTS OSTREL_FMU_PLATFORMS_BUILT)
    list(APPEND tuples ${OSTREL_FMI3_TUPLE_${platform}})
endforeach()
ostrel_fmu(Ostrel3 3.0
    FOLDERS ${tuples}
    FILES ${fmi3_sources_FILES}
    COMPILED ${fmi3_sources_COMPILED}
    IN_SOURCES ${fmi3_sources_NAMES} buildDescription.xml Ostrel3.map Ostrel3.def)

# ---- One FMU per platform ---------------------------------------------------
# Many FMI 2.0 hosts look in binaries/linux64 on every 64-bit Linux, whatever
# the processor. <model>-<platform>.fmu carries that platform's binary alone,
# in the folder those hosts look in and, where that differs, in its own
# (aarch64-linux: binaries/linux64 and binaries/aarch64-linux), with the
# universal FMU's model description and sources/ and a documentation that
# lists these binaries. Made when the FMUs carry more than this build's
# platform.
list(LENGTH OSTREL_FMU_PLATFORMS_BUILT platform_count)
if(platform_count GREATER 1)
    foreach(model IN LISTS OSTREL_MODELS)
        set(universal_dir ${CMAKE_CURRENT_BINARY_DIR}/fmu/${model})
        foreach(platform IN LISTS OSTREL_FMU_PLATFORMS_BUILT)
            set(fmu_dir ${CMAKE_CURRENT_BINARY_DIR}/fmu/${model}-${platform})
            set(fmu_file ${CMAKE_CURRENT_BINARY_DIR}/${model}-${platform}.fmu)
            ostrel_fmu_library(${model} ${platform} library name)
            # The folder of the hosts that go by word size alone first.
            set(binaries ${platform})
            set(folders ${platform})
            if(platform MATCHES "-linux$")
                set(binaries ${platform}:linux64 ${platform})
                set(folders linux64 ${platform})
            endif()
            set(entries modelDescription.xml)
            set(copies "")
            foreach(folder IN LISTS folders)
                list(APPEND entries binaries/${folder}/${name})
                list(APPEND copies
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${fmu_dir}/binaries/${folder}
                     COMMAND ${CMAKE_COMMAND} -E copy ${library} ${fmu_dir}/binaries/${folder}/)
            endforeach()
            foreach(name_in_sources IN LISTS OSTREL_FMU_IN_SOURCES_${model})
                list(APPEND entries sources/${name_in_sources})
            endforeach()
            list(APPEND entries documentation/index.html)
            add_custom_command(OUTPUT ${fmu_file}
                COMMAND ${CMAKE_COMMAND} -E rm -rf ${fmu_dir}
                COMMAND ${CMAKE_COMMAND} -E make_directory ${fmu_dir}/documentation
                COMMAND ${CMAKE_COMMAND} -E copy ${universal_dir}/modelDescription.xml ${fmu_dir}/
                COMMAND ${CMAKE_COMMAND} -E copy_directory ${universal_dir}/sources
                        ${fmu_dir}/sources
                ${copies}
                COMMAND ostrel_gen fmu-documentation ${model} ${binaries}
                        > ${fmu_dir}/documentation/index.html
                COMMAND ostrel_zip ${fmu_file} ${OSTREL_DATE_EPOCH} ${fmu_dir} ${entries}
                DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${model}.fmu ${library}
                COMMENT "FMU ${model}-${platform}.fmu: ${platform} in ${folders}")
            add_custom_target(${model}_${platform}_fmu ALL DEPENDS ${fmu_file})
            # Its files come from the universal FMU's folder, packed first.
            add_dependencies(${model}_${platform}_fmu ${model}_fmu)
        endforeach()
    endforeach()
endif()
