# clang with LLVM's C++ library (libc++ and libc++abi), the compiler and standard library of both mobile
# platforms, on the build machine. GoogleTest is built in the tree from Debian's sources
# (/usr/src/googletest), since the packaged libgtest is built against libstdc++ and cannot be linked
# with code built against libc++.
#
#   cmake -S . -B build-clang-libcxx --toolchain cmake/clang-libcxx.cmake
#   (scripts/test --target clang-libc++)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++")
set(PROTECT_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources, built with this tree")
