# 64-bit ARM: cmake -B build-arm64 --toolchain cmake/toolchain-arm64.cmake (see cross.cmake).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TANDEMLENS_ARCH arm64)
set(TANDEMLENS_TRIPLET aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
