# Debian's cross toolchain for 64-bit ARM (crossbuild-essential-arm64), with the target's
# libraries from the multiarch packages (dpkg --add-architecture arm64) under
# /usr/lib/aarch64-linux-gnu. Usage: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
set(TALLOWMARCH_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
