# Ostrel3.fmu's sources/ as an importer builds them: unpacks the FMU, reads
# sources/buildDescription.xml (its one build configuration, the language,
# any compiler options, the definitions, the include directories, the source
# files and any libraries), checks that it
# names every compiled file of sources/ and only files that are there,
# builds the shared library with each compiler as it says (with the shipped
# export list), checks that the library exports exactly ostrel_gen's list
# and replays the determinism sequence through its FMI 3.0 functions: bit
# for bit what the FMU's own binary of the platform gives.
#   Linux:   cmake -DBUILD_FOR=linux "-DCOMPILERS=g++|clang++" -DREPLAY=<replay> ...
#   Windows: cmake -DBUILD_FOR=windows -DCOMPILERS=<x86_64-w64-mingw32-g++>
#                  -DOBJDUMP=<its objdump> "-DRUN=<env ...|wine64|determinism_replay.exe>"
#                  -DREPLAY=<this machine's replay> ...
#   always:  -DBUILD_DIR=... -DGEN=<ostrel_gen> -DWORK_DIR=... -P source_build_fmi3.cmake
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" COMPILERS "${COMPILERS}")
string(REPLACE "|" ";" RUN "${RUN}")
include(${CMAKE_CURRENT_LIST_DIR}/script_support.cmake)

set(model Ostrel3)
set(dir ${WORK_DIR}/${model})
file(REMOVE_RECURSE ${WORK_DIR})
unpack(${BUILD_DIR}/${model}.fmu ${dir})

# ---- What the build description says -----------------------------------------
file(READ ${dir}/sources/buildDescription.xml description)
# A ";" in an attribute's text would split the lists below.
string(REPLACE ";" "," description "${description}")
string(REGEX MATCHALL "<BuildConfiguration [^>]*>" configurations "${description}")
list(LENGTH configurations n)
if(NOT n EQUAL 1 OR NOT configurations MATCHES "modelIdentifier=\"${model}\""
   OR configurations MATCHES " platform=")
    message(FATAL_ERROR "expected one build configuration of ${model} for every platform:\n"
                        "${configurations}")
endif()
if(NOT description MATCHES "<SourceFileSet language=\"C\\+\\+([0-9]+)\"( compilerOptions=\"([^\"]*)\")?>")
    message(FATAL_ERROR "no C++ source file set:\n${description}")
endif()
set(std_flag -std=c++${CMAKE_MATCH_1})
separate_arguments(options UNIX_COMMAND "${CMAKE_MATCH_3}")
string(REGEX MATCHALL "<PreprocessorDefinition name=\"[^\"]+\"( value=\"[^\"]*\")?" definitions
       "${description}")
list(TRANSFORM definitions REPLACE "<PreprocessorDefinition name=\"([^\"]+)\" value=\"([^\"]*)\""
     "-D\\1=\\2")
list(TRANSFORM definitions REPLACE "<PreprocessorDefinition name=\"([^\"]+)\"" "-D\\1")
string(REGEX MATCHALL "<IncludeDirectory name=\"[^\"]+\"" includes "${description}")
list(TRANSFORM includes REPLACE "<IncludeDirectory name=\"([^\"]+)\"" "-Isources/\\1")
string(REGEX MATCHALL "<SourceFile name=\"[^\"]+\"/>" files "${description}")
list(TRANSFORM files REPLACE "<SourceFile name=\"([^\"]+)\"/>" "\\1")
string(REGEX MATCHALL "<Library name=\"[^\"]+\" external=\"true\"" libraries "${description}")
list(TRANSFORM libraries REPLACE "<Library name=\"([^\"]+)\".*" "-l\\1")
file(GLOB shipped RELATIVE ${dir}/sources ${dir}/sources/*.cpp ${dir}/sources/*.c)
list(SORT shipped)
set(listed ${files})
list(SORT listed)
if(NOT listed STREQUAL shipped)
    message(FATAL_ERROR "buildDescription.xml names ${listed}; sources/ compiles ${shipped}")
endif()
list(TRANSFORM files PREPEND sources/)

gen_export_list(${GEN} ${model} expected)

# ---- Build, exports, replay ------------------------------------------------------
if(BUILD_FOR STREQUAL "windows")
    set(suffix .dll)
    set(tuple x86_64-windows)
    set(link sources/${model}.def -static)
else()
    set(suffix .so)
    set(tuple x86_64-linux)
    set(link -fPIC -Wl,--version-script=sources/${model}.map)
    set(RUN ${REPLAY})
endif()
set(sequence ${WORK_DIR}/sequence.calls)
run(${REPLAY} record ${sequence})
run(${RUN} run-fmi3 ${dir}/binaries/${tuple}/${model}${suffix} ${WORK_DIR}/shipped.trace
    ${sequence})
foreach(compiler IN LISTS COMPILERS)
    get_filename_component(id ${compiler} NAME)
    set(library ${id}-${model}${suffix})
    set(command ${compiler} ${std_flag} -O2 -shared ${options} ${definitions} ${includes} ${files}
                ${link} ${libraries} -o ${library})
    string(REPLACE ";" " " shown "${command}")
    message(STATUS "${shown}")
    execute_process(COMMAND ${command} WORKING_DIRECTORY ${dir}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "the build description's build fails with ${compiler}:\n${out}${err}")
    endif()
    if(BUILD_FOR STREQUAL "windows")
        library_exports(${dir}/${library} exported OBJDUMP ${OBJDUMP})
    else()
        library_exports(${dir}/${library} exported)
    endif()
    if(NOT exported STREQUAL expected)
        message(FATAL_ERROR "${library} does not export exactly ostrel_gen's list:\n${exported}")
    endif()
    run(${RUN} run-fmi3 ${dir}/${library} ${WORK_DIR}/${id}.trace ${sequence})
    message(STATUS "${run_output}")
    run(${REPLAY} compare-bits ${WORK_DIR}/shipped.trace ${WORK_DIR}/${id}.trace)
    message(STATUS "${run_output}")
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
