# Cross build for Linux on arm64 with Debian's aarch64 tool chain. The C
# library and libstdc++ come with the tool chain; every other library
# (librdkafka, nanopb, GoogleTest, protobuf) from TELVANE_ARM64_SYSROOT, a
# tree of Debian's arm64 packages unpacked as scripts/test-arm64 makes it.
# The tests run under qemu-aarch64 with the same tree as their root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(TELVANE_ARM64_SYSROOT "$ENV{TELVANE_ARM64_SYSROOT}" CACHE PATH "Debian's arm64 packages, unpacked")
if(NOT EXISTS "${TELVANE_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu")
  message(FATAL_ERROR "TELVANE_ARM64_SYSROOT must name the unpacked arm64 packages (scripts/test-arm64 makes them)")
endif()
# The try_compile projects read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TELVANE_ARM64_SYSROOT)

set(CMAKE_FIND_ROOT_PATH ${TELVANE_ARM64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)  # protoc, nanopb's generator: the host's
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_LIBDIR} "${TELVANE_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${TELVANE_ARM64_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${TELVANE_ARM64_SYSROOT}")

# The libraries' own dependencies (librdkafka's TLS, SASL, compression)
# are found in the tree when linking.
set(_telvane_rpath_link
  "-Wl,-rpath-link,${TELVANE_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu:${TELVANE_ARM64_SYSROOT}/lib/aarch64-linux-gnu")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_telvane_rpath_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_telvane_rpath_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_telvane_rpath_link}")

# ctest runs the test programs under user-mode emulation.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${TELVANE_ARM64_SYSROOT})
