# cmake -DIN=<file> -DOUT=<source> -P EmbedFile.cmake
# Writes a C++ source that holds the bytes of IN as kShippedUpdaterInfo.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUT}.tmp"
"// Generated from ${IN}; do not edit.\n"
"#include \"core/config/ShippedConfig.h\"\n\n"
"const unsigned char kShippedUpdaterInfo[] = {\n    ${bytes}0x00};\n"
"const std::size_t kShippedUpdaterInfoSize = ${size};\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
