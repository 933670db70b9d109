# cmake -DBUILD=<tree> -DPREFIX=<scratch> -P InstallCheck.cmake
# DaxoUpdater installed as a desktop program: the command, the bundle behind it
# (without the tests' control channel), a menu entry desktop-file-validate
# accepts, and the icon it names in hicolor.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${PREFIX}" RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}")
endif()

set(command "${PREFIX}/bin/DaxoUpdater")
set(bundle "${PREFIX}/lib/DaxoUpdater/DaxoUpdater.app")
set(entry "${PREFIX}/share/applications/org.daxo.DaxoUpdater.desktop")
foreach(f "${command}" "${bundle}/Resources/MainMenu.xib" "${bundle}/Resources/UpdaterInfo.xml"
          "${bundle}/Resources/Info-gnustep.plist" "${bundle}/Resources/Updater.png" "${entry}")
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "not installed: ${f}\n${out}")
  endif()
endforeach()
# The tests' control channel is no part of an install: no installed file names its
# variable, its class or its functions.
execute_process(
  COMMAND grep -rlaE "DAXO_TEST_CONTROL|DaxoControlChannel|StartControlChannel|OpenChannelSocket|AcceptChannelClient"
          "${PREFIX}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE carriers ERROR_VARIABLE said)
if(rc EQUAL 0)
  message(FATAL_ERROR "the tests' control channel is installed, in:\n${carriers}")
elseif(NOT rc EQUAL 1)
  message(FATAL_ERROR "grep of ${PREFIX} failed (${rc}):\n${said}")
endif()

file(REAL_PATH "${command}" real)
if(NOT real STREQUAL "${bundle}/DaxoUpdater")
  message(FATAL_ERROR "${command} leads to ${real}, not to the bundle's program ${bundle}/DaxoUpdater")
endif()

execute_process(COMMAND desktop-file-validate "${entry}" RESULT_VARIABLE rc OUTPUT_VARIABLE said ERROR_VARIABLE said)
if(NOT rc EQUAL 0 OR said MATCHES "error")
  message(FATAL_ERROR "desktop-file-validate ${entry} (${rc}):\n${said}")
endif()

file(STRINGS "${entry}" exec REGEX "^Exec=")
if(NOT exec STREQUAL "Exec=${command}")
  message(FATAL_ERROR "the entry starts '${exec}', not the installed ${command}")
endif()
file(STRINGS "${entry}" icon REGEX "^Icon=")
string(REPLACE "Icon=" "" icon "${icon}")
set(picture "${PREFIX}/share/icons/hicolor/128x128/apps/${icon}.png")
if(NOT EXISTS "${picture}")
  message(FATAL_ERROR "the entry's icon '${icon}' is not in the hicolor theme: no ${picture}")
endif()
# The theme's size folder must hold a picture of that size.
file(READ "${picture}" header LIMIT 24 HEX)
if(NOT header MATCHES "^89504e47.*0000008000000080$")
  message(FATAL_ERROR "${picture} is not a 128 x 128 PNG (${header})")
endif()

# The command starts the installed program, which finds its bundle through the link:
# it names the configuration it read from the bundle's resources.
set(home "${PREFIX}/home")
file(MAKE_DIRECTORY "${home}")
execute_process(
  COMMAND sh -c [[
    Xvfb -displayfd 3 -nolisten tcp 3>"$1/display" >/dev/null 2>&1 &
    xvfb=$!
    for i in $(seq 100); do [ -s "$1/display" ] && break; sleep 0.1; done
    HOME="$1" DISPLAY=":$(cat "$1/display")" DAXO_VIRTUAL_TAVRIN=on "$2" >"$1/out.txt" 2>&1 &
    program=$!
    for i in $(seq 300); do
      grep -q "Resources/UpdaterInfo.xml" "$1/out.txt" && break
      sleep 0.1
    done
    kill -KILL "$program" "$xvfb" 2>/dev/null
    wait "$program" "$xvfb"
    cat "$1/out.txt"]] sh "${home}" "${command}"
  OUTPUT_VARIABLE said ERROR_VARIABLE said TIMEOUT 60)
if(NOT said MATCHES "${bundle}/Resources/UpdaterInfo.xml")
  message(FATAL_ERROR "${command} did not read ${bundle}/Resources/UpdaterInfo.xml:\n${said}")
endif()
