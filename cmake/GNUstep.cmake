# GNUstep's AppKit and Foundation for the macOS program off the Mac, compiled by
# gcc as Objective-C++. Defines DAXO_GNUSTEP_FOUND and the interface target
# daxo_gnustep carrying GNUstep's Objective-C flags (its headers as system
# headers, so our warnings stay errors) and its GUI libraries.
set(DAXO_GNUSTEP_FOUND OFF)
find_program(DAXO_GNUSTEP_CONFIG gnustep-config)
if(NOT DAXO_GNUSTEP_CONFIG)
  return()
endif()
execute_process(COMMAND ${DAXO_GNUSTEP_CONFIG} --objc-flags OUTPUT_VARIABLE _objc_flags
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _objc_rc)
execute_process(COMMAND ${DAXO_GNUSTEP_CONFIG} --gui-libs OUTPUT_VARIABLE _gui_libs
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _gui_rc)
if(NOT _objc_rc EQUAL 0 OR NOT _gui_rc EQUAL 0)
  return()
endif()

separate_arguments(_objc_flags UNIX_COMMAND "${_objc_flags}")
set(_includes)
set(_defines)
set(_options)
foreach(_flag IN LISTS _objc_flags)
  if(_flag MATCHES "^-I(.+)$")
    if(NOT CMAKE_MATCH_1 STREQUAL "." AND EXISTS "${CMAKE_MATCH_1}")
      list(APPEND _includes "${CMAKE_MATCH_1}")
    endif()
  elseif(_flag MATCHES "^-D(.+)$")
    list(APPEND _defines "${CMAKE_MATCH_1}")
  elseif(_flag MATCHES "^-f" OR _flag STREQUAL "-pthread")
    list(APPEND _options "${_flag}")
  endif()
  # -MMD -MP -g -O2 -Wall -Wno-import: the build type and our warning set decide these.
endforeach()
set(_have_appkit OFF)
foreach(_dir IN LISTS _includes)
  if(EXISTS "${_dir}/AppKit/AppKit.h")
    set(_have_appkit ON)
  endif()
endforeach()
if(NOT _have_appkit)
  return()
endif()

separate_arguments(_gui_libs UNIX_COMMAND "${_gui_libs}")
add_library(daxo_gnustep INTERFACE)
target_include_directories(daxo_gnustep SYSTEM INTERFACE ${_includes})
target_compile_definitions(daxo_gnustep INTERFACE ${_defines})
target_compile_options(daxo_gnustep INTERFACE $<$<COMPILE_LANGUAGE:OBJCXX>:${_options} -Wno-import>)
# In the libraries' place on the link line, after the objects that use them.
target_link_libraries(daxo_gnustep INTERFACE ${_gui_libs})
set(DAXO_GNUSTEP_FOUND ON)
