# The simulator's layers. Each folder of sim/ is one static library,
# ostrel_sim_<folder>, and uses only the folders its row names (and what
# those may use, in turn) and the project's own headers its row names (and
# those of the rows it uses); a folder never uses one above it. The rows
# run from the bottom up.
#
#   folder   | layers it may use                  | project headers it may include
set(OSTREL_SIM_LAYERS
    "base     |                                    |"
    "report   | base                               |"
    "analysis | base                               | controller/math_constants.h"
    "workers  |                                    |"
    "plant    | base                               | controller/math_constants.h"
    "fmi_host | base                               | include/ostrel_fmi2.h include/ostrel_fmi3.h"
    "core     | fmi_host plant analysis base       |"
    "outputs  | core report                        | controller/fault_codes.h"
    "bode     | core outputs workers               |"
    "sweep    | core outputs workers analysis base |"
    "optimize | sweep bode core workers analysis base |"
    "cli      | optimize bode sweep outputs core workers |"
    "python   | optimize bode sweep outputs core workers |")

# ostrel_sim_layer_row(<row> <name-var> <uses-var> <headers-var>): a row of
# OSTREL_SIM_LAYERS read into the folder's name, the list of layers it may
# use and the list of project headers it may include. The one reader of the
# table: the build, the layering check and the drawing of the house use it.
function(ostrel_sim_layer_row row name_var uses_var headers_var)
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 0 name)
    list(GET fields 1 uses)
    list(GET fields 2 headers)
    string(STRIP "${name}" name)
    string(STRIP "${uses}" uses)
    string(STRIP "${headers}" headers)
    string(REGEX REPLACE " +" ";" uses "${uses}")
    string(REGEX REPLACE " +" ";" headers "${headers}")
    set(${name_var} ${name} PARENT_SCOPE)
    set(${uses_var} ${uses} PARENT_SCOPE)
    set(${headers_var} ${headers} PARENT_SCOPE)
endfunction()

# ostrel_sim_layer_uses(<folder> <out-var>): the layers a folder may use,
# directly as its row names them.
function(ostrel_sim_layer_uses folder out_var)
    foreach(row IN LISTS OSTREL_SIM_LAYERS)
        ostrel_sim_layer_row("${row}" name uses headers)
        if(name STREQUAL folder)
            set(${out_var} ${uses} PARENT_SCOPE)
            return()
        endif()
    endforeach()
    message(FATAL_ERROR "sim/${folder} is not a row of sim/layers.cmake")
endfunction()

# ostrel_sim_layer(<folder> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# The library ostrel_sim_<folder>: the folder's sources, linked to the
# libraries of the layers its row names, with sim/ as its include folder
# (includes name their folder: "core/closed_loop.h").
function(ostrel_sim_layer folder)
    cmake_parse_arguments(L "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
    set(target ostrel_sim_${folder})
    add_library(${target} STATIC ${L_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/sim)
    ostrel_sim_layer_uses(${folder} uses)
    foreach(layer IN LISTS uses)
        target_link_libraries(${target} PUBLIC ostrel_sim_${layer})
    endforeach()
    target_link_libraries(${target} PUBLIC ${L_PUBLIC_LIBS} PRIVATE ${L_PRIVATE_LIBS}
                          ostrel_warnings)
endfunction()
