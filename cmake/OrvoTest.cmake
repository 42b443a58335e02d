# orvo_add_gtest(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [SERIAL])
# One GoogleTest executable; every case becomes its own CTest test.
# Label "unit" marks tests that need no display and run in the sanitizer build too.
# SERIAL runs each case with no other test beside it: for cases whose timing a machine busy
# with the rest of the suite can push past what they (or the code under them) expect.
function(orvo_add_gtest name)
  cmake_parse_arguments(ARG "SERIAL" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT BUILD_TESTING)
    # Declared so that settings made on it still apply, but never built.
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} orvo_base GTest::gtest GTest::gtest_main GTest::gmock)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  set(serial FALSE)
  if(ARG_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS "${ARG_LABELS}" RUN_SERIAL ${serial}
                       DISCOVERY_TIMEOUT 60)
endfunction()

# orvo_embed_text(<target> <input file> <header name> <identifier> <namespace> [APPEND <file>])
# Generates <binary dir>/generated/<header name> with the file's text (followed by the APPEND
# file's), the build's values in place of its @ORVO_...@ placeholders, and makes <target>
# depend on it.
function(orvo_embed_text target input header name ns)
  cmake_parse_arguments(PARSE_ARGV 5 EMBED "" "APPEND" "")
  set(out ${PROJECT_BINARY_DIR}/generated/${header})
  set(constants ${PROJECT_BINARY_DIR}/generated/script_constants.cmake)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${input} -DOUT=${out} -DNAME=${name} -DNS=${ns}
            -DAPPEND=${EMBED_APPEND} -DCONSTANTS=${constants}
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedText.cmake
    DEPENDS ${input} ${EMBED_APPEND} ${constants} ${PROJECT_SOURCE_DIR}/cmake/EmbedText.cmake)
  target_sources(${target} PRIVATE ${out})
endfunction()
