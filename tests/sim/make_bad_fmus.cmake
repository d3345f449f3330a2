# Makes broken copies of an FMU for the command-line tests, in OUT:
#   not_a_zip.fmu         a text file
#   no_description.fmu    binaries only
#   bad_xml.fmu           a truncated modelDescription.xml
#   no_cosimulation.fmu   the CoSimulation element removed
#   no_binary.fmu         modelDescription.xml only
#   renamed_variable.fmu  theta_m renamed to theta_mech
#   odd_name.fmu          kp_vel renamed to "kp,<newline>"vel"" (a CSV header's test)
#
#   cmake -DFMU_DIR=<unpacked FMU folder> -DOUT=<folder> -P make_bad_fmus.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
file(WRITE ${OUT}/not_a_zip.fmu "this is not a zip archive\n")
file(READ ${FMU_DIR}/modelDescription.xml description)

function(make_fmu name text with_binaries)
    set(dir ${OUT}/${name})
    file(MAKE_DIRECTORY ${dir})
    set(members "")
    if(NOT "${text}" STREQUAL "")
        file(WRITE ${dir}/modelDescription.xml "${text}")
        list(APPEND members modelDescription.xml)
    endif()
    if(with_binaries)
        file(COPY ${FMU_DIR}/binaries DESTINATION ${dir})
        list(APPEND members binaries)
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${OUT}/${name}.fmu --format=zip
                            ${members}
                    WORKING_DIRECTORY ${dir} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "cannot zip ${name}")
    endif()
endfunction()

make_fmu(no_description "" ON)
string(SUBSTRING "${description}" 0 600 truncated)
make_fmu(bad_xml "${truncated}" ON)
string(REGEX REPLACE "<CoSimulation[^>]*/>" "" no_cosim "${description}")
if(no_cosim STREQUAL description)
    message(FATAL_ERROR "the description has no self-closing CoSimulation element")
endif()
make_fmu(no_cosimulation "${no_cosim}" ON)
make_fmu(no_binary "${description}" OFF)
string(REPLACE "name=\"theta_m\"" "name=\"theta_mech\"" renamed "${description}")
if(renamed STREQUAL description)
    message(FATAL_ERROR "the description has no variable theta_m")
endif()
make_fmu(renamed_variable "${renamed}" ON)
string(REPLACE "name=\"kp_vel\"" "name=\"kp,&#10;&quot;vel&quot;\"" odd "${description}")
make_fmu(odd_name "${odd}" ON)
