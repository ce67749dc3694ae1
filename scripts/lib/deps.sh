# True when the package is installed. A plain name means the machine's own architecture (or a package
# for all of them), as for apt-get; once another architecture's instance is installed beside it (arm64,
# i386 through multiarch), dpkg finds the plain name ambiguous, so the architecture is named.
package_installed() {
    local pkg="$1"
    local names=("$pkg")
    [[ "$pkg" == *:* ]] || names=("$pkg:$(dpkg --print-architecture)" "$pkg:all")
    local name
    for name in "${names[@]}"; do
        [ "$(dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null)" = installed ] && return 0
    done
    return 1
}

# Installs the Debian packages named in the arguments when any of them is missing.
# Does nothing (and needs no network) when everything is present.
ensure_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        package_installed "$pkg" || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    # Another apt run on the machine holds the lock for a while; wait for it instead of failing.
    $sudo apt-get -o DPkg::Lock::Timeout=600 update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y \
        --no-install-recommends "${missing[@]}"
}

# Lets dpkg install packages of another architecture (arm64, i386) beside the machine's own, so a cross
# build finds the target's libraries in /usr/lib/<triplet> (multiarch). The next ensure_packages that
# misses one of them updates the package lists.
ensure_architecture() {
    local arch="$1"
    [ "$arch" = "$(dpkg --print-architecture)" ] && return 0
    dpkg --print-foreign-architectures | grep -qx "$arch" && return 0
    echo "Adding architecture: $arch"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo dpkg --add-architecture "$arch"
}

# Packages every build of the project needs.
BUILD_PACKAGES=(g++ make cmake libgtest-dev libgmock-dev libmbedtls-dev)
# Tools the tests drive: openssl makes the test certificates and serves as a TLS peer we did not write;
# ca-certificates is the system's trust-anchor bundle, which the TLS tests load as the library would;
# python3 runs the testbed's reference API server (testbed/api/protect-api, standard library only);
# pkg-config builds the installed-package example the way a user would; iproute2's ip changes addresses
# and routes in the network namespaces the network monitor's tests make.
TEST_PACKAGES=(openssl ca-certificates python3 pkg-config iproute2)
# The fuzz targets (scripts/fuzz): clang with libFuzzer. Debian's clang only recommends the runtime
# libraries that hold libFuzzer and the sanitizers, so they are named here.
FUZZ_PACKAGES=(clang libclang-rt-14-dev)
# The other targets of scripts/test --target (cmake/*.cmake). clang with libc++ builds GoogleTest from
# Debian's sources (googletest), since the packaged libgtest is built against libstdc++; libclang-rt holds
# clang's sanitizer runtimes. The cross targets take the target's mbedTLS and GoogleTest through
# multiarch; aarch64 runs its tests under qemu's user-mode emulator, i686 runs them natively.
CLANG_LIBCXX_PACKAGES=(clang libc++-dev libc++abi-dev googletest libclang-rt-14-dev)
# The target's C++ runtime comes through multiarch as well: qemu runs the target's own loader and C
# library from /lib/aarch64-linux-gnu, and the cross packages' copies (of another release) must not mix
# with them. i686 also takes the sanitizers' i386 runtimes.
AARCH64_PACKAGES=(g++-aarch64-linux-gnu qemu-user libstdc++6:arm64 libmbedtls-dev:arm64 libgtest-dev:arm64
                  libgmock-dev:arm64)
I686_PACKAGES=(g++-i686-linux-gnu libstdc++6:i386 libasan8:i386 libubsan1:i386 libmbedtls-dev:i386
               libgtest-dev:i386 libgmock-dev:i386)
# The Debian package (scripts/package): dpkg-shlibdeps computes its dependencies, and CPack finds the
# binaries to give it with `file`.
PACKAGE_PACKAGES=(dpkg-dev file)
# The wide-area benchmark (scripts/bench --wan): network namespaces joined by a vde hub and wirefilter
# for the link's delay, loss and rate (the kernel may lack netem), and OpenSSH's client and server for
# the ssh -L baseline.
WAN_PACKAGES=(iproute2 vde-switch vde-wirefilter openssh-server openssh-client)
# The product-path benchmark (scripts/bench): socat as the relays it compares with, haproxy as the
# one-relay anchor of the CPU per GiB (the benchmark writes its configuration).
BENCH_PACKAGES=(socat haproxy)
