# 32-bit ARM, hard float (ARMv7): cmake -B build-armhf --toolchain cmake/toolchain-armhf.cmake
# (see cross.cmake).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(TANDEMLENS_ARCH armhf)
set(TANDEMLENS_TRIPLET arm-linux-gnueabihf)
# GCC notes that passing some structures changed in GCC 7.1; nothing here links older code.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
