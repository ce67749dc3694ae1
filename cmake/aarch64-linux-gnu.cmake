# 64-bit ARM Linux (aarch64), as phones, tablets and ARM servers run it: plain char is unsigned there.
# Debian's cross compiler; the target's mbedTLS and GoogleTest come from Debian's arm64 packages through
# multiarch (/usr/lib/aarch64-linux-gnu), so no sysroot is needed. CTest runs every test program under
# qemu's user-mode emulator, which finds the target's C and C++ runtimes below -L.
#
#   cmake -S . -B build-aarch64 --toolchain cmake/aarch64-linux-gnu.cmake     (scripts/test --target aarch64)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
