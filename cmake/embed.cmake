# Run as a script: writes OUTPUT, a C++ source defining SYMBOL as the bytes of INPUT.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" len)
math(EXPR size "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT} "#include <cstddef>\n#include <string_view>\nnamespace tolvo::embedded {\nstatic const unsigned char data[] = {\n${bytes}\n};\nextern const std::string_view ${SYMBOL}(reinterpret_cast<const char*>(data), ${size});\n}\n")
