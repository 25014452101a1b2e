# Shared part of the Debian cross toolchain files: the triplet's compilers, and every library
# and package configuration looked for in the triplet's multiarch folders only, never the
# build machine's. Programs (protoc and the like) still come from the build machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TALLOWMARCH_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TALLOWMARCH_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TALLOWMARCH_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${TALLOWMARCH_CROSS_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${CMAKE_SYSTEM_PROCESSOR}-static
  -L /usr/${TALLOWMARCH_CROSS_TRIPLET})
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${TALLOWMARCH_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
