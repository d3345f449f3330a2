# The layering of sim/: every #include "..." of a file in sim/<folder>/ names
# a file of its own folder, of a layer its row of sim/layers.cmake lets it
# use (directly or through the rows below), or one of the project headers its
# row names; an include that names no folder is refused too.
#   cmake -DSIM_DIR=<sim> -P layering_check.cmake
# With -DPLANT_BACK_EDGE=<scratch folder> it checks a copy of sim/ in which
# the lowest layer includes the highest, and passes only when that copy is
# refused: the check can fail.
cmake_minimum_required(VERSION 3.25)
get_filename_component(SIM_DIR ${SIM_DIR} ABSOLUTE)
include(${SIM_DIR}/layers.cmake)

if(DEFINED PLANT_BACK_EDGE)
    file(REMOVE_RECURSE ${PLANT_BACK_EDGE})
    file(COPY ${SIM_DIR}/ DESTINATION ${PLANT_BACK_EDGE})
    file(READ ${PLANT_BACK_EDGE}/base/number_text.cpp text)
    file(WRITE ${PLANT_BACK_EDGE}/base/number_text.cpp "#include \"cli/command.h\"\n${text}")
    execute_process(COMMAND ${CMAKE_COMMAND} -DSIM_DIR=${PLANT_BACK_EDGE}
                            -P ${CMAKE_CURRENT_LIST_FILE}
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(status EQUAL 0)
        message(FATAL_ERROR "a planted include of cli/ from base/ was not refused")
    endif()
    if(NOT out MATCHES "base/number_text.cpp:1: includes \"cli/command.h\": base may not use cli")
        message(FATAL_ERROR "the planted back edge was refused for another reason:\n${out}")
    endif()
    message(STATUS "the planted back edge is refused:\n${out}")
    return()
endif()

# The folders, and what each may use: its row, closed over the rows below.
set(folders "")
foreach(row IN LISTS OSTREL_SIM_LAYERS)
    ostrel_sim_layer_row("${row}" name uses headers)
    set(closure ${name})
    foreach(layer IN LISTS uses)
        if(NOT layer IN_LIST folders)
            message(FATAL_ERROR "layers.cmake: ${name} uses ${layer}, which is not a row below it")
        endif()
        list(APPEND closure ${may_${layer}})
        list(APPEND headers ${headers_${layer}})
    endforeach()
    list(REMOVE_DUPLICATES closure)
    set(may_${name} ${closure})
    set(headers_${name} ${headers})
    list(APPEND folders ${name})
endforeach()

file(GLOB entries RELATIVE ${SIM_DIR} ${SIM_DIR}/*)
set(faults "")
foreach(entry IN LISTS entries)
    if(IS_DIRECTORY ${SIM_DIR}/${entry} AND NOT entry STREQUAL "scenarios" AND
       NOT entry IN_LIST folders)
        string(APPEND faults "sim/${entry}/: a folder that is no row of layers.cmake\n")
    endif()
endforeach()

foreach(folder IN LISTS folders)
    file(GLOB_RECURSE files RELATIVE ${SIM_DIR} ${SIM_DIR}/${folder}/*.h ${SIM_DIR}/${folder}/*.cpp
         ${SIM_DIR}/${folder}/*.def)
    foreach(file IN LISTS files)
        file(STRINGS ${SIM_DIR}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
        set(line_no 0)
        file(STRINGS ${SIM_DIR}/${file} all_lines)
        foreach(line IN LISTS all_lines)
            math(EXPR line_no "${line_no} + 1")
            if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
                continue()
            endif()
            set(inc ${CMAKE_MATCH_1})
            if(inc MATCHES "^([a-z_]+)/")
                set(layer ${CMAKE_MATCH_1})
                if(layer IN_LIST folders)
                    if(NOT layer IN_LIST may_${folder})
                        string(APPEND faults
                               "${file}:${line_no}: includes \"${inc}\": ${folder} may not use ${layer}\n")
                    elseif(NOT EXISTS ${SIM_DIR}/${inc})
                        string(APPEND faults "${file}:${line_no}: includes \"${inc}\", which is not there\n")
                    endif()
                    continue()
                endif()
            endif()
            # A project header outside sim/: only those the row names.
            set(allowed FALSE)
            foreach(h IN LISTS headers_${folder})
                get_filename_component(h_name ${h} NAME)
                if(inc STREQUAL h_name OR inc STREQUAL h)
                    set(allowed TRUE)
                endif()
            endforeach()
            if(NOT allowed)
                string(APPEND faults
                       "${file}:${line_no}: includes \"${inc}\": not a layer's file (name its folder) nor a project header that ${folder} may include\n")
            endif()
        endforeach()
    endforeach()
endforeach()

if(faults)
    message(FATAL_ERROR "sim/ is not layered as sim/layers.cmake says:\n${faults}")
endif()
list(LENGTH folders n)
message(STATUS "sim/: ${n} layers, every include allowed")
