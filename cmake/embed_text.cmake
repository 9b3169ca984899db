# Writes the text file IN as a C++ string constant NAME into the header OUT.
file(READ ${IN} text)
string(FIND "${text}" ")LMTEXT\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the raw-string delimiter")
endif()
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.\n#pragma once\n#include <string_view>\ninline constexpr std::string_view ${NAME} = R\"LMTEXT(${text})LMTEXT\";\n")
