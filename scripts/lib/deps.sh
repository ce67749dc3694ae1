# Installs the Debian packages named in the arguments when any of them is missing.
# Does nothing (and needs no network) when everything is present.
ensure_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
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
