# Runs Doxygen with the project's configuration over INPUT only, and checks
# that it succeeds (EXPECT=pass) or fails naming an undocumented member
# (EXPECT=fail). Called by CTest: cmake -DDOXYGEN=... -DDOXYFILE=... -DINPUT=... -DWORK=... -DEXPECT=... -P
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(READ "${DOXYFILE}" _config)
string(REPLACE ";" " " _input "${INPUT}")
string(APPEND _config "\nINPUT = ${_input}\nOUTPUT_DIRECTORY = ${WORK}\nUSE_MDFILE_AS_MAINPAGE =\n")
file(WRITE "${WORK}/Doxyfile" "${_config}")
execute_process(COMMAND "${DOXYGEN}" "${WORK}/Doxyfile" WORKING_DIRECTORY "${WORK}"
    RESULT_VARIABLE _result OUTPUT_VARIABLE _output ERROR_VARIABLE _output)
if(EXPECT STREQUAL "pass" AND NOT _result EQUAL 0)
    message(FATAL_ERROR "Doxygen failed on documented headers:\n${_output}")
elseif(EXPECT STREQUAL "fail")
    if(_result EQUAL 0)
        message(FATAL_ERROR "Doxygen accepted an undocumented public member:\n${_output}")
    endif()
    if(NOT _output MATCHES "undocumented\\(\\) const \\(function\\) of class Documented is not documented")
        message(FATAL_ERROR "Doxygen failed for another reason:\n${_output}")
    endif()
endif()
message(STATUS "Doxygen ${EXPECT}ed as expected")
