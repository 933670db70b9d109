# Keeps each library to its surface (cmake/Surface.cmake), run as
#   cmake -DROOT=<source tree> -DBUILD=<build tree> -DMANIFEST=<build>/surfaces.txt -P SurfaceCheck.cmake
# - No target compiles with a folder of the source tree on its include path but
#   a stand-in's include/ (headers that are all public): the tree itself, or
#   another library's folder, would let it include anything there.
# - No target compiles with another library's private headers (its own sources'
#   view of it, cmake/Surface.cmake).
# - No source includes a file by a path that climbs out of its folder ("../"):
#   what is not on a library's surface is reached no other way.
# Each offence is a line; the check fails if there is one.
set(offences 0)

file(STRINGS "${MANIFEST}" lines)
foreach(line ${lines})
  string(REPLACE "|" ";" fields "${line}")
  list(GET fields 0 target)
  list(GET fields 1 folder)
  list(LENGTH fields count)
  set(dirs "")
  if(count GREATER 2)
    list(SUBLIST fields 2 -1 dirs)
    list(REMOVE_DUPLICATES dirs)
  endif()
  foreach(dir ${dirs})
    # Another library's own headers are for its sources alone.
    if(dir MATCHES "/surface/([^/]+)/private$" AND NOT CMAKE_MATCH_1 STREQUAL target)
      message("${target} (${folder}): includes the private headers of ${CMAKE_MATCH_1}")
      math(EXPR offences "${offences} + 1")
    endif()
    cmake_path(IS_PREFIX ROOT "${dir}" NORMALIZE inside)
    cmake_path(IS_PREFIX BUILD "${dir}" NORMALIZE built)
    if(built)
      set(inside FALSE)
    endif()
    get_filename_component(last "${dir}" NAME)
    if(inside AND NOT last STREQUAL "include")
      file(RELATIVE_PATH shown "${ROOT}" "${dir}")
      if(shown STREQUAL "")
        set(shown "the whole tree")
      endif()
      message("${target} (${folder}): includes from ${shown}")
      math(EXPR offences "${offences} + 1")
    endif()
  endforeach()
endforeach()

# The source folders only: build trees (a Wine prefix among them) are large.
file(GLOB tops LIST_DIRECTORIES true RELATIVE "${ROOT}" "${ROOT}/*")
set(sources "")
foreach(top ${tops})
  cmake_path(IS_PREFIX BUILD "${ROOT}/${top}" NORMALIZE in_build)
  if(NOT IS_DIRECTORY "${ROOT}/${top}" OR top STREQUAL "build" OR top MATCHES "^\\." OR in_build)
    continue()
  endif()
  file(GLOB_RECURSE found RELATIVE "${ROOT}"
    "${ROOT}/${top}/*.h" "${ROOT}/${top}/*.hpp" "${ROOT}/${top}/*.c" "${ROOT}/${top}/*.cpp"
    "${ROOT}/${top}/*.mm" "${ROOT}/${top}/*.m")
  list(APPEND sources ${found})
endforeach()
foreach(source ${sources})
  file(STRINGS "${ROOT}/${source}" climbs REGEX "^[ \t]*#[ \t]*(include|import)[ \t]*\"[^\"]*\\.\\./")
  foreach(include ${climbs})
    string(STRIP "${include}" include)
    message("${source}: ${include}")
    math(EXPR offences "${offences} + 1")
  endforeach()
endforeach()

if(offences GREATER 0)
  message(FATAL_ERROR "${offences} include(s) past a library's surface")
endif()
list(LENGTH lines targets)
message("${targets} targets, each within its surface")
