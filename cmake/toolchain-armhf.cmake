# Debian's cross toolchain for 32-bit ARM with hardware floating point
# (crossbuild-essential-armhf; ARMv7, as Debian's armhf port), with the target's libraries
# from the multiarch packages (dpkg --add-architecture armhf) under
# /usr/lib/arm-linux-gnueabihf. Usage: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
set(TALLOWMARCH_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
