# The Debian package built by scripts/package: everything `cmake --install` places (the library with its
# header, pkg-config file and CMake package, and kestrun) under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME protect)
set(CPACK_PACKAGE_VERSION ${protect_VERSION})
set(CPACK_PACKAGE_CONTACT "protect developers <protect@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "network protection client library (protect_start/stop/error) and kestrun")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "Keeps an application's TCP and UDP traffic flowing through the protection service's tunnels.\n"
       "Contains libprotect.so.1, protect.h, protect.pc, the CMake package (protect::protect) and the\n"
       "console program kestrun.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# Depends is computed from what the binaries link (libc6, libstdc++6, libgcc-s1 and the mbedTLS runtime
# packages), so it cannot drift from the NEEDED list.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file for packages built against ours, and the ldconfig trigger that lets the system loader
# find libprotect.so.1 right after installation.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
include(CPack)
