# Cross-building for arm64 with Debian's own cross compiler
# (crossbuild-essential-arm64) against the arm64 libraries of Debian's
# archive, which multiarch installs beside the machine's own
# (dpkg --add-architecture arm64; scripts/install-deps.sh --arch arm64):
#
#   cmake -S . -B build-arm64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# Programs the build runs for the target (the configure-time generator of
# the system call names, the tests) run under QEMU's user mode
# (qemu-user-static), so no arm64 machine is needed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Debian's multiarch keeps the arm64 libraries in /usr/lib/aarch64-linux-gnu
# and shares /usr/include, so the root to search is the machine's own; the
# library architecture above makes find_library and the packages' CMake
# files look in the arm64 folder and never in the machine's. Programs are
# the machine's own (the compilers, pkg-config, gzip).
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config reads only the arm64 .pc files (and the ones every
# architecture shares).
set(ENV{PKG_CONFIG_LIBDIR}
    /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# libc6:arm64 (which the arm64 -dev packages bring) puts the arm64 dynamic
# loader where arm64 binaries look for it, so QEMU needs no -L prefix.
find_program(PELORIN_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PELORIN_QEMU_AARCH64})
