# Each library's include surface. A library names the headers its users may
# include; they see those and nothing else of its folder, under the same paths
# as in the tree ("core/engine/Engine.h"), so an #include reads the same from
# anywhere. The library's own sources see all of its headers.
#
# Both sets are links in the build tree, made when CMake configures:
#   build/surface/<target>/public/<path in the tree>   the headers named PUBLIC
#   build/surface/<target>/private/<path in the tree>  all of the library's headers
#
#   daxo_surface(TARGET [PUBLIC header...] [HEADERS glob...])
# Paths are relative to the calling CMakeLists.txt's folder. HEADERS are the
# library's own headers, "*.h" of the folder unless given: a folder that holds
# several libraries names each one's.
#
# tests/SurfaceCheck.cmake (ctest: library_surfaces) keeps every target to it.
function(daxo_surface target)
  cmake_parse_arguments(S "" "" "PUBLIC;HEADERS" ${ARGN})
  set(root "${CMAKE_BINARY_DIR}/surface/${target}")
  file(REMOVE_RECURSE "${root}")

  set(headers)
  if(NOT S_HEADERS)
    set(S_HEADERS "*.h")
  endif()
  set(globs)
  foreach(glob ${S_HEADERS} ${S_PUBLIC})
    list(APPEND globs "${CMAKE_CURRENT_SOURCE_DIR}/${glob}")
  endforeach()
  file(GLOB headers CONFIGURE_DEPENDS ${globs})
  foreach(header ${headers})
    file(RELATIVE_PATH path "${PROJECT_SOURCE_DIR}" "${header}")
    get_filename_component(dir "${root}/private/${path}" DIRECTORY)
    file(MAKE_DIRECTORY "${dir}")
    file(CREATE_LINK "${header}" "${root}/private/${path}" SYMBOLIC)
  endforeach()

  foreach(name ${S_PUBLIC})
    set(header "${CMAKE_CURRENT_SOURCE_DIR}/${name}")
    if(NOT EXISTS "${header}")
      message(FATAL_ERROR "daxo_surface(${target}): no header ${name}")
    endif()
    file(RELATIVE_PATH path "${PROJECT_SOURCE_DIR}" "${header}")
    get_filename_component(dir "${root}/public/${path}" DIRECTORY)
    file(MAKE_DIRECTORY "${dir}")
    file(CREATE_LINK "${header}" "${root}/public/${path}" SYMBOLIC)
  endforeach()

  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE "${root}/public")
  else()
    target_include_directories(${target} PUBLIC "${root}/public" PRIVATE "${root}/private")
  endif()
endfunction()

# Every target of ours with the include folders it compiles with (its own and
# those its libraries give it), for tests/SurfaceCheck.cmake: written into
# build/surfaces.txt when the build is generated, a target a line,
#   name|folder|dir;dir;...
function(daxo_surface_manifest)
  set(folders "${PROJECT_SOURCE_DIR}")
  set(lines "")
  while(folders)
    list(POP_FRONT folders folder)
    get_property(subfolders DIRECTORY "${folder}" PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${subfolders})
    get_property(targets DIRECTORY "${folder}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
        string(APPEND lines "${target}|${folder}|$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>\n")
      endif()
    endforeach()
  endwhile()
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/surfaces.txt" CONTENT "${lines}")
endfunction()
