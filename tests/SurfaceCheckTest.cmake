# SurfaceCheck.cmake against a small tree made here, with one of each offence
# and a target that keeps to its surface: the check must fail, naming each
# offence and nothing else.
#   cmake -DCHECK=<SurfaceCheck.cmake> -DWORK=<empty folder> -P SurfaceCheckTest.cmake
set(root "${WORK}/tree")
set(build "${root}/build")
file(REMOVE_RECURSE "${WORK}")
file(WRITE "${root}/lib/Climb.cpp" "#include \"../other/Private.h\"\n#include \"lib/Fine.h\"\n")
file(WRITE "${root}/lib/Fine.h" "#pragma once\n")
file(WRITE "${root}/other/Private.h" "#pragma once\n")
file(WRITE "${build}/Left.cpp" "#include \"../../other/Private.h\"\n")
file(WRITE "${WORK}/surfaces.txt"
  "wide|${root}/lib|${root}\n"
  "reach|${root}/lib|${root}/other\n"
  "peek|${root}/lib|${build}/surface/other/private;${build}/surface/peek/private\n"
  "fine|${root}/lib|${root}/other/include;${build}/surface/other/public;${build}/surface/fine/private;/usr/include\n")

execute_process(
  COMMAND "${CMAKE_COMMAND}" -DROOT=${root} -DBUILD=${build} -DMANIFEST=${WORK}/surfaces.txt -P "${CHECK}"
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
string(REGEX REPLACE "\n*CMake Error at [^\n]*\n" "\n" out "${out}")
string(REGEX REPLACE "[ \n]+" " " out "${out}")
string(STRIP "${out}" out)
set(expected "wide (${root}/lib): includes from the whole tree \
reach (${root}/lib): includes from other \
peek (${root}/lib): includes the private headers of other \
lib/Climb.cpp: #include \"../other/Private.h\" \
4 include(s) past a library's surface")
if(result EQUAL 0)
  message(FATAL_ERROR "the check passed a tree with four offences:\n${out}")
endif()
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "the check said:\n${out}\nnot:\n${expected}")
endif()
