# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DSYMBOL=<ns::name> -P embed_bytes.cmake
# Writes a C++ source that defines `const std::uint8_t name[]` and `const std::size_t name_size`
# holding the input's bytes, inside the namespace given before the last "::".
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
# Line breaks every 32 bytes keep the generated file readable for compilers and people.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" body "${body}")
string(REGEX MATCH "^(.*)::([^:]+)$" _ "${SYMBOL}")
set(ns "${CMAKE_MATCH_1}")
set(name "${CMAKE_MATCH_2}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} by cmake/embed_bytes.cmake; do not edit.\n"
  "#include <cstddef>\n#include <cstdint>\n\nnamespace ${ns} {\n\n"
  "extern const std::uint8_t ${name}[];\nextern const std::size_t ${name}_size;\n"
  "const std::uint8_t ${name}[] = {\n${body}\n};\n"
  "const std::size_t ${name}_size = ${size};\n\n}  // namespace ${ns}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
