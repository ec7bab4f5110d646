# What both cross toolchain files share; they set TANDEMLENS_ARCH (Debian's name) and
# TANDEMLENS_TRIPLET first. The compilers are Debian 12's cross compilers
# (crossbuild-essential-<arch>); the libraries come from the sysroot cmake/make-sysroot makes in
# build-sysroot-<arch>/ (another with -DTANDEMLENS_SYSROOT=DIR or $TANDEMLENS_SYSROOT); the tests
# run under qemu user-mode emulation through cmake/qemu-run.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TANDEMLENS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TANDEMLENS_TRIPLET}-g++)

if(DEFINED ENV{TANDEMLENS_SYSROOT})
  set(TANDEMLENS_SYSROOT $ENV{TANDEMLENS_SYSROOT})
elseif(NOT TANDEMLENS_SYSROOT)
  get_filename_component(TANDEMLENS_SYSROOT
    ${CMAKE_CURRENT_LIST_DIR}/../build-sysroot-${TANDEMLENS_ARCH} ABSOLUTE)
endif()
if(NOT EXISTS ${TANDEMLENS_SYSROOT}/usr/lib/${TANDEMLENS_TRIPLET})
  message(FATAL_ERROR "No ${TANDEMLENS_ARCH} sysroot in ${TANDEMLENS_SYSROOT}: "
                      "make it with cmake/make-sysroot ${TANDEMLENS_ARCH} ${TANDEMLENS_SYSROOT}")
endif()
# try_compile projects read this file again and need the same sysroot.
set(ENV{TANDEMLENS_SYSROOT} ${TANDEMLENS_SYSROOT})
set(CMAKE_SYSROOT ${TANDEMLENS_SYSROOT})

# Libraries, headers and CMake packages from the sysroot only; programs (pkg-config,
# glib-compile-resources, node) from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${CMAKE_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR}
  ${CMAKE_SYSROOT}/usr/lib/${TANDEMLENS_TRIPLET}/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})

set(CMAKE_CROSSCOMPILING_EMULATOR
  ${CMAKE_CURRENT_LIST_DIR}/qemu-run;${TANDEMLENS_ARCH};${TANDEMLENS_SYSROOT})
