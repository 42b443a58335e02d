# Run with -DIN=<text file> -DOUT=<header> -DNAME=<identifier> -DNS=<namespace>, and
# -DAPPEND=<text file> to add a second file's text after the first.
# Writes a header holding the text as a constant, so scripts ship inside the program.
file(READ "${IN}" text)
if(DEFINED APPEND AND NOT APPEND STREQUAL "")
  file(READ "${APPEND}" more)
  string(APPEND text "\n${more}")
endif()
string(FIND "${text}" ")orvo_text\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the raw-string delimiter")
endif()
file(WRITE "${OUT}.tmp" "// Generated from ${IN}.\n#pragma once\n#include <string_view>\nnamespace ${NS} {\ninline constexpr std::string_view ${NAME} = R\"orvo_text(${text})orvo_text\";\n}\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.tmp" "${OUT}")
