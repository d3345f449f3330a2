# What the test scripts share: run() from the tests' own helper, found by
# name wherever the tests' tree keeps it; an FMU unpacked; the export list
# ostrel_gen gives and the one a library has.
file(GLOB_RECURSE ostrel_run_command ${CMAKE_CURRENT_LIST_DIR}/../run_command.cmake)
list(GET ostrel_run_command 0 ostrel_run_command)
include(${ostrel_run_command})

# unpack(<fmu> <folder>): unpacks the archive into the folder, made when
# missing; stops the script when it cannot.
function(unpack fmu dir)
    file(MAKE_DIRECTORY ${dir})
    execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${fmu} WORKING_DIRECTORY ${dir}
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "cannot unpack ${fmu}")
    endif()
endfunction()

# documented_command(<fmu folder> <id> <out_var>): the command that the
# unpacked FMU's documentation gives in its <pre id="<id>">; stops the
# script when there is none.
function(documented_command dir id out_var)
    file(READ ${dir}/documentation/index.html html)
    if(NOT html MATCHES "<pre id=\"${id}\">([^<]+)</pre>")
        message(FATAL_ERROR "${dir}: the documentation gives no command ${id}")
    endif()
    set(${out_var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

# gen_export_list(<ostrel_gen> <model> <out_var>): the names ostrel_gen
# lists for the model's library, sorted.
function(gen_export_list gen model out_var)
    run(${gen} export-list ${model})
    string(REGEX REPLACE "\n$" "" names "${run_output}")
    string(REPLACE "\n" ";" names "${names}")
    list(SORT names)
    set(${out_var} ${names} PARENT_SCOPE)
endfunction()

# library_exports(<library> <out_var> [OBJDUMP <objdump>] [NM <nm>]): the
# names a library exports, sorted: with OBJDUMP, a DLL's, from the name
# table of its export directory ("[   n] name" lines of objdump -p); else a
# shared object's, from its dynamic symbol table (nm -D, with NM's nm when
# given).
function(library_exports library out_var)
    cmake_parse_arguments(PARSE_ARGV 2 arg "" "OBJDUMP;NM" "")
    if(NOT arg_NM)
        set(arg_NM nm)
    endif()
    if(arg_OBJDUMP)
        run(${arg_OBJDUMP} -p ${library})
        string(FIND "${run_output}" "[Ordinal/Name Pointer] Table" from)
        string(SUBSTRING "${run_output}" ${from} -1 names)
        string(FIND "${names}" "\n\n" to)
        string(SUBSTRING "${names}" 0 ${to} names)
        string(REGEX MATCHALL "\\[ *[0-9]+\\] [A-Za-z_0-9]+" exported "${names}")
        list(TRANSFORM exported REPLACE "^\\[ *[0-9]+\\] " "")
    else()
        run(${arg_NM} -D --defined-only ${library})
        string(REGEX MATCHALL "[0-9a-f]+ [A-Za-z] [^\n]+" exported "${run_output}")
        list(TRANSFORM exported REPLACE "^[0-9a-f]+ [A-Za-z] " "")
    endif()
    list(SORT exported)
    set(${out_var} ${exported} PARENT_SCOPE)
endfunction()
