# Run with -DIN=<file> -DOUT=<header> -DNAME=<identifier> -DNS=<namespace>.
# Writes a header holding the file's bytes as an array, so images ship inside the program.
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from ${IN}.\n#pragma once\nnamespace ${NS} {\ninline constexpr unsigned char ${NAME}[] = {\n${bytes}\n};\n}\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.tmp" "${OUT}")
