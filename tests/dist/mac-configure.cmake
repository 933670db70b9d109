# cmake -DSOURCE=<tree> -DWORK=<scratch> -P mac-configure.cmake
# The project configured as on a Mac (cmake/toolchain-darwin-check.cmake: CMake's
# Darwin platform, compilers forced, no SDK; this machine's libsodium and libxml2
# headers in place of a Mac's), once with hidapi's Mac library there and once
# without. Each time: the targets a Mac gets, none of them made of compat/ (the
# stand-ins for the Mac's frameworks), the bundle's Info.plist with the project's
# version and its compiled interface file. Nothing is built: there is no Mac SDK.
cmake_minimum_required(VERSION 3.20)
file(READ "${SOURCE}/CMakeLists.txt" top)
string(REGEX MATCH "project\\(DaxoUpdater VERSION ([0-9.]+)" _ "${top}")
set(version ${CMAKE_MATCH_1})
set(failures "")
macro(fail text)
  string(APPEND failures "${text}\n")
endmacro()

# A hidapi.pc as Homebrew installs it, with its folders (the library itself need
# not be there to configure).
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/pc-with" "${WORK}/pc-without" "${WORK}/hidapi/include/hidapi" "${WORK}/hidapi/lib")
file(WRITE "${WORK}/pc-with/hidapi.pc"
  "prefix=${WORK}/hidapi\nName: hidapi\nDescription: hidapi\nVersion: 0.14.0\nLibs: -L\${prefix}/lib -lhidapi\nCflags: -I\${prefix}/include/hidapi\n")

# case | pkg-config folder | targets it must have | the configure's line about the command line
set(cases
  "with-hidapi|pc-with|DaxoUpdater,daxo_hid_mac,daxo-updater,daxo_cli|"
  "without-hidapi|pc-without|DaxoUpdater,daxo_hid_mac|hidapi or nlohmann_json not found (brew install hidapi nlohmann-json pkg-config): daxo-updater is not built")
# What a Mac never gets: the stand-ins, the GNUstep build, the tests' control
# channel, the Linux-only programs and the Windows ones.
set(absent daxo_compat_mac daxo_compat_mac_vhid daxo_compat_mac_hidraw daxo_hidraw_sysfs daxo_mac_hid_bus
    daxo_compat_appkit daxo_gnustep DaxoUpdaterTestBuild daxo_mac_channel
    virtual-tavrin daxo_sim_uhid daxo_sim_hidbus DaxoUpdaterWin)

foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 pc)
  list(GET fields 2 wanted)
  string(REPLACE "," ";" wanted "${wanted}")
  list(LENGTH fields n)
  set(line "")
  if(n GREATER 3)
    list(GET fields 3 line)
  endif()
  set(tree "${WORK}/${name}")
  file(MAKE_DIRECTORY "${tree}/.cmake/api/v1/query")
  file(TOUCH "${tree}/.cmake/api/v1/query/codemodel-v2")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${WORK}/${pc} PKG_CONFIG_PATH=
            ${CMAKE_COMMAND} -S "${SOURCE}" -B "${tree}" -G Ninja
            -DCMAKE_TOOLCHAIN_FILE=${SOURCE}/cmake/toolchain-darwin-check.cmake
            -DDAXO_TESTS=OFF -DDAXO_WERROR=ON
            -DDAXO_IBTOOL=/Applications/Xcode.app/Contents/Developer/usr/bin/ibtool
            -DDAXO_SODIUM_INCLUDE_DIR=/usr/include -DDAXO_SODIUM_LIBRARY=/usr/lib/x86_64-linux-gnu/libsodium.so
            -DLIBXML2_INCLUDE_DIR=/usr/include/libxml2 -DLIBXML2_LIBRARY=/usr/lib/x86_64-linux-gnu/libxml2.so
            -Dnlohmann_json_DIR=/usr/share/cmake/nlohmann_json
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    fail("${name}: the configure failed (${rc}):\n${out}")
    continue()
  endif()
  message(STATUS "${name}: configured")
  string(FIND "${out}" "-- ${line}\n" said)
  if(line AND said EQUAL -1)
    fail("${name}: the configure did not say '${line}':\n${out}")
  endif()
  if(NOT line AND out MATCHES "daxo-updater is not built")
    fail("${name}: the configure left the command line out:\n${out}")
  endif()

  # The targets, their sources and include folders, from the file API's reply.
  file(GLOB index "${tree}/.cmake/api/v1/reply/index-*.json")
  file(READ "${index}" json)
  string(JSON model GET "${json}" reply codemodel-v2 jsonFile)
  file(READ "${tree}/.cmake/api/v1/reply/${model}" json)
  string(JSON count LENGTH "${json}" configurations 0 targets)
  set(targets "")
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON target GET "${json}" configurations 0 targets ${i} name)
    string(JSON file GET "${json}" configurations 0 targets ${i} jsonFile)
    list(APPEND targets ${target})
    file(READ "${tree}/.cmake/api/v1/reply/${file}" detail)
    # Every source file and include folder a target is made of, one a line.
    set(paths "")
    string(JSON sources ERROR_VARIABLE none LENGTH "${detail}" sources)
    if(sources GREATER 0)
      math(EXPR s_last "${sources} - 1")
      foreach(s RANGE ${s_last})
        string(JSON path GET "${detail}" sources ${s} path)
        list(APPEND paths "${path}")
      endforeach()
    endif()
    string(JSON groups ERROR_VARIABLE none LENGTH "${detail}" compileGroups)
    if(groups GREATER 0)
      math(EXPR g_last "${groups} - 1")
      foreach(g RANGE ${g_last})
        string(JSON includes ERROR_VARIABLE none LENGTH "${detail}" compileGroups ${g} includes)
        if(includes GREATER 0)
          math(EXPR n_last "${includes} - 1")
          foreach(k RANGE ${n_last})
            string(JSON path GET "${detail}" compileGroups ${g} includes ${k} path)
            list(APPEND paths "${path}")
          endforeach()
        endif()
      endforeach()
    endif()
    foreach(path IN LISTS paths)
      if(path MATCHES "(^|/)compat/")
        fail("${name}: ${target} is made of ${path}")
      endif()
    endforeach()
    if(target STREQUAL "DaxoUpdater")
      if(NOT paths MATCHES "app/mac/MainMenu\\.nib")
        fail("${name}: DaxoUpdater's sources hold no compiled MainMenu.nib:\n${paths}")
      endif()
      if(paths MATCHES "MainMenu.xib")
        fail("${name}: DaxoUpdater copies the xib into the bundle uncompiled")
      endif()
    endif()
  endforeach()
  foreach(t IN LISTS wanted)
    if(NOT t IN_LIST targets)
      fail("${name}: no target ${t} (targets: ${targets})")
    endif()
  endforeach()
  foreach(t IN LISTS absent)
    if(t IN_LIST targets)
      fail("${name}: a Mac gets ${t}")
    endif()
  endforeach()
  if(NOT line STREQUAL "" AND "daxo-updater" IN_LIST targets)
    fail("${name}: daxo-updater is a target without hidapi")
  endif()

  # The bundle's Info.plist as CMake writes it: the project's version in both keys.
  set(plist "${tree}/app/mac/DaxoUpdater.app/Contents/Info.plist")
  if(NOT EXISTS "${plist}")
    fail("${name}: no Info.plist written for DaxoUpdater")
  else()
    file(READ "${plist}" text)
    foreach(key CFBundleShortVersionString CFBundleVersion)
      if(NOT text MATCHES "<key>${key}</key>[ \t\n]*<string>${version}</string>")
        fail("${name}: Info.plist's ${key} is not ${version}:\n${text}")
      endif()
    endforeach()
  endif()
  # The interface file is compiled by ibtool into the bundle's Resources.
  file(READ "${tree}/build.ninja" ninja)
  if(NOT ninja MATCHES "ibtool [^\n]*--compile [^\n]*MainMenu.nib [^\n]*MainMenu.xib")
    fail("${name}: no ibtool --compile of MainMenu.xib in the build")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "a Mac's configure: DaxoUpdater.app with its frameworks, nothing of compat/; daxo-updater where hidapi is")
