# Checks a manual page made from a program's help: man renders it without a
# warning, and every option that `<program> --help` lists is in the page,
# as is every option of every subcommand (the names under "Subcommands:" or
# "Commands:"),
# the latter in the subcommand's own section "<PROGRAM> <SUB>".
# With FORBIDDEN (folders, "|"-separated), the page must not name them: the
# installed program's page has no path of the build tree.
#   cmake -DPROGRAM=<exe> -DPAGE=<page.1> [-DFORBIDDEN=<dir>|...] -P man_page_check.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var PROGRAM PAGE)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "${var} is not set")
    endif()
endforeach()

# help(<args>...): the program's help text for <args> in `help`.
function(help)
    execute_process(COMMAND ${PROGRAM} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${PROGRAM} ${ARGN} failed (${rc})")
    endif()
    set(help "${out}" PARENT_SCOPE)
endfunction()
get_filename_component(program_name ${PROGRAM} NAME)
string(TOUPPER "${program_name}" program_heading)

# The page as man shows it, plain ASCII, one long line per paragraph.
execute_process(
    COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C MANWIDTH=1000 MANPAGER=cat PAGER=cat
            man --warnings -l ${PAGE}
    RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE warnings)
if(NOT rc EQUAL 0 OR NOT warnings STREQUAL "" OR text STREQUAL "")
    message(FATAL_ERROR "man -l ${PAGE} failed (${rc}) or warned:\n${warnings}")
endif()

if(DEFINED FORBIDDEN)
    string(REPLACE "|" ";" forbidden "${FORBIDDEN}")
    foreach(dir IN LISTS forbidden)
        string(FIND "${text}" "${dir}" at)
        if(NOT at EQUAL -1)
            message(FATAL_ERROR "${PAGE} names the build's folder ${dir}")
        endif()
    endforeach()
endif()

# Sections of the rendered page: a heading starts at column 0.
string(REPLACE ";" "," text "${text}")
string(REPLACE "\n" ";" lines "${text}")
set(heading "")
foreach(line IN LISTS lines)
    if(line MATCHES "^[^ \t]")
        set(heading "${line}")
        string(MAKE_C_IDENTIFIER "${heading}" key)
        list(APPEND headings "${heading}")
    elseif(NOT heading STREQUAL "")
        string(APPEND section_${key} " ${line}\n")
    endif()
endforeach()

# The option names in the text of a section: -x and --long tokens that stand
# on their own (after a space, comma, bracket or parenthesis).
function(options_in text out)
    string(REGEX MATCHALL "[ ,[(]--?[A-Za-z0-9][A-Za-z0-9_-]*" found " ${text}")
    list(TRANSFORM found REPLACE "^[ ,[(]" "")
    set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The options a help lists: the -x and --long names in the first column of
# the lines that start, after indentation, with "-".
function(options_of_help help out)
    string(REPLACE ";" "," help "${help}")
    string(REPLACE "\n" ";" help_lines "${help}")
    set(names "")
    foreach(line IN LISTS help_lines)
        if(line MATCHES "^[ \t]+(-[^ \t].*)$")
            string(REGEX REPLACE "(  |\t).*$" "" column "${CMAKE_MATCH_1}")
            string(REGEX MATCHALL "(^|[ ,[])--?[A-Za-z0-9][A-Za-z0-9_-]*" found "${column}")
            list(TRANSFORM found REPLACE "^[ ,[]" "")
            list(APPEND names ${found})
        endif()
    endforeach()
    set(${out} "${names}" PARENT_SCOPE)
endfunction()

function(check_options help section_text where)
    options_of_help("${help}" wanted)
    options_in("${section_text}" present)
    if(NOT wanted)
        message(FATAL_ERROR "the help of ${where} lists no option:\n${help}")
    endif()
    foreach(name IN LISTS wanted)
        if(NOT name IN_LIST present)
            message(FATAL_ERROR "${PAGE}: ${where} accepts ${name}, the page does not say so")
        endif()
    endforeach()
    list(LENGTH wanted n)
    message(STATUS "${where}: all ${n} options in the page")
endfunction()

help(--help)

# The subcommands, each with its own section.
set(subcommands "")
string(REPLACE ";" "," help_text "${help}")
string(REPLACE "\n" ";" help_lines "${help_text}")
set(in_list OFF)
foreach(line IN LISTS help_lines)
    if(line MATCHES "^([Ss][Uu][Bb])?[Cc][Oo][Mm][Mm][Aa][Nn][Dd][Ss]:[ \t]*$")
        set(in_list ON)
    elseif(in_list AND line MATCHES "^[ \t]+([A-Za-z0-9][A-Za-z0-9_-]*)")
        list(APPEND subcommands ${CMAKE_MATCH_1})
    elseif(in_list AND NOT line MATCHES "^[ \t]")
        set(in_list OFF)
    endif()
endforeach()

set(sub_headings "")
foreach(sub IN LISTS subcommands)
    string(TOUPPER "${program_name} ${sub}" h)
    list(APPEND sub_headings "${h}")
endforeach()

# The program's own options: anywhere outside the subcommands' sections.
set(main_text "")
foreach(h IN LISTS headings)
    if(NOT h IN_LIST sub_headings)
        string(MAKE_C_IDENTIFIER "${h}" key)
        string(APPEND main_text "${section_${key}}")
    endif()
endforeach()
check_options("${help}" "${main_text}" "${program_name}")

foreach(sub IN LISTS subcommands)
    string(TOUPPER "${program_name} ${sub}" h)
    if(NOT h IN_LIST headings)
        message(FATAL_ERROR "${PAGE} has no section '${h}' for the subcommand ${sub}")
    endif()
    string(MAKE_C_IDENTIFIER "${h}" key)
    help(${sub} --help)
    check_options("${help}" "${section_${key}}" "${program_name} ${sub}")
endforeach()
