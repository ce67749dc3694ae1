# find_package(protect): the imported target protect::protect (libprotect.so and protect.h). The library
# links everything it needs itself, so a consumer needs nothing else found.
include(${CMAKE_CURRENT_LIST_DIR}/protectTargets.cmake)
