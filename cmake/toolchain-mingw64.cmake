# Cross-build for 64-bit Windows with Debian's mingw-w64 (posix threads, so that
# std::thread works); executables link their runtime statically and run alone
# under Wine, which CTest uses as the emulator.
#   -DDAXO_MINGW_DEPS="<prefix>;..."  mingw builds of libxml2, libsodium, GoogleTest
#                                     and Google Benchmark (scripts/windows/*.sh)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_daxo_host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_daxo_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_daxo_host}-g++-posix)
set(CMAKE_RC_COMPILER ${_daxo_host}-windres)
set(CMAKE_AR ${_daxo_host}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_daxo_host}-gcc-ranlib-posix CACHE FILEPATH "")

# Try-compiles reload this file; they need the dependency prefixes too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DAXO_MINGW_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${_daxo_host} ${DAXO_MINGW_DEPS})
set(CMAKE_PREFIX_PATH ${DAXO_MINGW_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see the mingw libraries alone, never the host's.
set(_daxo_pc "")
foreach(_p IN LISTS DAXO_MINGW_DEPS)
  list(APPEND _daxo_pc "${_p}/lib/pkgconfig")
endforeach()
string(REPLACE ";" ":" _daxo_pc "${_daxo_pc}")
set(ENV{PKG_CONFIG_LIBDIR} "${_daxo_pc}")
set(ENV{PKG_CONFIG_PATH} "")

# Our libxml2 is static only; without this its headers declare DLL imports.
set(CMAKE_C_FLAGS_INIT "-DLIBXML_STATIC")
set(CMAKE_CXX_FLAGS_INIT "-DLIBXML_STATIC")

# One .exe that needs no DLL beside it: libgcc, libstdc++ and winpthread inside.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Wine in a throw-away prefix under the build tree; no display needed.
get_filename_component(_daxo_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_daxo_root}/scripts/windows/wine-run.sh")
# Discover the tests when CTest runs, so building needs no Wine.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
