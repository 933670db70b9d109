# A Mac's configure as far as it goes off a Mac: CMake's Darwin platform with
# compilers it is told work (none here makes Mac binaries), no SDK. Enough to
# check which targets a Mac gets and what they are made of; nothing is built.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 21.0)
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(CMAKE_OSX_ARCHITECTURES arm64)
set(CMAKE_OSX_SYSROOT "/")
foreach(lang C CXX OBJCXX)
  set(CMAKE_${lang}_COMPILER /usr/bin/clang++-14)
  set(CMAKE_${lang}_COMPILER_ID AppleClang)
  set(CMAKE_${lang}_COMPILER_VERSION 14.0.0)
  set(CMAKE_${lang}_COMPILER_FORCED TRUE)
endforeach()
set(CMAKE_C_COMPILER /usr/bin/clang-14)
# Xcode's binary tools, asked for by name only.
set(CMAKE_INSTALL_NAME_TOOL /usr/bin/true)
set(CMAKE_CXX_STANDARD_COMPUTED_DEFAULT 17)
set(CMAKE_CXX_COMPILE_FEATURES cxx_std_98 cxx_std_11 cxx_std_14 cxx_std_17)
set(CMAKE_OBJCXX_COMPILE_FEATURES ${CMAKE_CXX_COMPILE_FEATURES})
set(CMAKE_OBJCXX_STANDARD_COMPUTED_DEFAULT 17)
# The Mac's own libraries are not here: pkg-config and find_package look only
# where the check points them (PKG_CONFIG_LIBDIR, CMAKE_PREFIX_PATH).
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# What CMake learns from test programs that a forced compiler does not run: a
# 64-bit Mac, whose libc holds pthreads.
set(CMAKE_SIZEOF_VOID_P 8)
foreach(lang C CXX OBJCXX)
  set(CMAKE_${lang}_SIZEOF_DATA_PTR 8)
endforeach()
set(CMAKE_HAVE_LIBC_PTHREAD 1)
