# 32-bit x86 Linux (i686): long, size_t, time_t and pointers are 32 bits wide, as on 32-bit ARM.
# Debian's cross compiler; the target's mbedTLS and GoogleTest come from Debian's i386 packages through
# multiarch (/usr/lib/i386-linux-gnu). The x86-64 kernel runs i686 programs with the i386 C and C++
# runtimes (multiarch too), so to CMake this is no cross build: the build's own tools and the tests run
# as they are, with no emulator.
#
#   cmake -S . -B build-i686 --toolchain cmake/i686-linux-gnu.cmake           (scripts/test --target i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
