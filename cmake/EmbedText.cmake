# Run with -DIN=<text file> -DOUT=<header> -DNAME=<identifier> -DNS=<namespace>, and
# -DAPPEND=<text file> to add a second file's text after the first, and -DCONSTANTS=<the
# generated script_constants.cmake>.
# Writes a header holding the text as a constant, so scripts ship inside the program. The
# placeholders @ORVO_VERSION@, @ORVO_TRUSTED_ORIGIN@ and @ORVO_SERVICE_PATHS@ (a JSON array)
# become the build's values, so the scripts and the C++ share one definition of each.
# Current policies, so the @...@ texts below are read as they are written.
cmake_minimum_required(VERSION 3.25)
file(READ "${IN}" text)
if(DEFINED APPEND AND NOT APPEND STREQUAL "")
  file(READ "${APPEND}" more)
  string(APPEND text "\n${more}")
endif()
if(DEFINED CONSTANTS AND NOT CONSTANTS STREQUAL "")
  include("${CONSTANTS}")
  string(REPLACE "@ORVO_VERSION@" "${ORVO_VERSION}" text "${text}")
  string(REPLACE "@ORVO_TRUSTED_ORIGIN@" "${ORVO_TRUSTED_ORIGIN}" text "${text}")
  string(REPLACE "@ORVO_SERVICE_PATHS@" "${ORVO_SERVICE_PATHS_JSON}" text "${text}")
endif()
string(REGEX MATCH "@ORVO_[A-Z_]+@" unknown "${text}")
if(unknown)
  message(FATAL_ERROR "${IN}: ${unknown} has no value here")
endif()
string(FIND "${text}" ")orvo_text\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the raw-string delimiter")
endif()
file(WRITE "${OUT}.tmp" "// Generated from ${IN}.\n#pragma once\n#include <string_view>\nnamespace ${NS} {\ninline constexpr std::string_view ${NAME} = R\"orvo_text(${text})orvo_text\";\n}\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.tmp" "${OUT}")
