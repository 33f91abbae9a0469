# cmake -DNESTED=<nested.bin> -DTEMPLATE=<outer.json.in> -DOUT=<outer.json> -P embed.cmake
# Puts the bytes of a flatc-made nested buffer into the outer fixture's string field as \x escapes
# (flatc reads them with --allow-non-utf8).
cmake_minimum_required(VERSION 3.25)
file(READ ${NESTED} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
file(READ ${TEMPLATE} text)
string(REPLACE "%NESTED%" "${escaped}" text "${text}")
file(WRITE ${OUT} "${text}")
