# The hosts and the link of the wide-area benchmark (scripts/bench --wan), sourced by scripts/bench.
#
# Three network namespaces of this script's own, named after its process id: the client host (the
# library, protect-host, the API server on its loopback, ssh -L), the service host (the nodes, the
# targets, sshd) and the link between them. In the link namespace each host's veth ends on a bridge of
# its own with a tap device; a vde hub serves the client side's tap and wirefilter joins the hub to the
# service side's tap, so every packet between the hosts passes wirefilter's delay, loss and rate
# (changed at run time through its management socket). The addresses exist only inside these
# namespaces: neither host has a route anywhere else. wan_cleanup ends every process in them and
# removes them and the work directory; scripts/bench runs it on exit, also when interrupted.

WAN_PREFIX="pwan$$"
WAN_CLIENT="$WAN_PREFIX-client"
WAN_LINK="$WAN_PREFIX-link"
WAN_SERVICE="$WAN_PREFIX-service"
WAN_CLIENT_ADDRESS=10.203.0.1
WAN_SERVICE_ADDRESS=10.203.0.2
WAN_SSH_PORT=2222
# Each host's interface on the link.
WAN_DEVICE=wan0
# The most a socket buffer may grow to on both hosts (32 MiB).
WAN_BUFFER_MAX=33554432
WAN_DIR=""
# Kernel settings made in both hosts' namespaces, NAME=VALUE, for the report.
WAN_CHANGED=()

wan_say() {
    echo "[wan] $*" >&2
}

wan_fail() {
    echo "scripts/bench --wan: $*" >&2
    exit 1
}

wan_require_root() {
    if [ "$(id -u)" != 0 ]; then
        echo "scripts/bench --wan makes network namespaces and must run as root" >&2
        exit 2
    fi
}

# Ends the processes in one of our namespaces (TERM, then KILL after 5 s) and removes it.
wan_remove_netns() {
    local ns="$1" pids i
    [ -e "/run/netns/$ns" ] || return 0
    pids="$(ip netns pids "$ns" 2>/dev/null || true)"
    if [ -n "$pids" ]; then
        kill -TERM $pids 2>/dev/null || true
        for i in $(seq 50); do
            pids="$(ip netns pids "$ns" 2>/dev/null || true)"
            [ -z "$pids" ] && break
            sleep 0.1
        done
        [ -n "$pids" ] && kill -KILL $pids 2>/dev/null || true
    fi
    ip netns del "$ns" 2>/dev/null || true
}

wan_cleanup() {
    local ns
    for ns in "$WAN_CLIENT" "$WAN_SERVICE" "$WAN_LINK"; do
        wan_remove_netns "$ns"
    done
    [ -n "$WAN_DIR" ] && rm -rf "$WAN_DIR"
    WAN_DIR=""
}

# Waits up to $2 tenths of a second for the command in the remaining arguments to succeed.
wan_wait_for() {
    local tenths="$1" i
    shift
    for i in $(seq "$tenths"); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

# NAME=VALUE in both hosts' namespaces (their own /proc/sys/net).
wan_sysctl_both() {
    local setting="$1" ns path
    path="/proc/sys/$(echo "${setting%%=*}" | tr . /)"
    for ns in "$WAN_CLIENT" "$WAN_SERVICE"; do
        ip netns exec "$ns" sh -c 'echo "$1" >"$2"' sh "${setting#*=}" "$path" || return 1
    done
    WAN_CHANGED+=("$setting")
}

wan_make_hosts() {
    local ns
    WAN_DIR="$(mktemp -d /tmp/protect-wan-XXXXXX)"
    for ns in "$WAN_CLIENT" "$WAN_LINK" "$WAN_SERVICE"; do
        ip netns add "$ns" || wan_fail "cannot make network namespace $ns"
        ip -n "$ns" link set lo up
    done
    ip link add "$WAN_DEVICE" netns "$WAN_CLIENT" type veth peer name client0 netns "$WAN_LINK"
    ip link add "$WAN_DEVICE" netns "$WAN_SERVICE" type veth peer name service0 netns "$WAN_LINK"
    local side
    for side in client service; do
        ip -n "$WAN_LINK" link add "br-$side" type bridge
        ip -n "$WAN_LINK" tuntap add dev "tap-$side" mode tap
        ip -n "$WAN_LINK" link set "${side}0" master "br-$side"
        ip -n "$WAN_LINK" link set "tap-$side" master "br-$side"
        ip -n "$WAN_LINK" link set "br-$side" up
        ip -n "$WAN_LINK" link set "${side}0" up
        ip -n "$WAN_LINK" link set "tap-$side" up
    done
    ip -n "$WAN_CLIENT" addr add "$WAN_CLIENT_ADDRESS/24" dev "$WAN_DEVICE"
    ip -n "$WAN_SERVICE" addr add "$WAN_SERVICE_ADDRESS/24" dev "$WAN_DEVICE"
    ip -n "$WAN_CLIENT" link set "$WAN_DEVICE" up
    ip -n "$WAN_SERVICE" link set "$WAN_DEVICE" up
    # The hub on the client side's tap; wirefilter from the hub to the service side's tap. Its input
    # stays open (its console would end it), and it is never run through dpipe, which damages packets.
    ip netns exec "$WAN_LINK" vde_switch --daemon --hub --tap tap-client --sock "$WAN_DIR/hub" \
        </dev/null >"$WAN_DIR/hub.log" 2>&1 || wan_fail "vde_switch did not start ($WAN_DIR/hub.log)"
    wan_wait_for 50 test -S "$WAN_DIR/hub/ctl" || wan_fail "vde_switch made no socket"
    ip netns exec "$WAN_LINK" setsid -f sh -c \
        "sleep infinity | exec wirefilter -v '$WAN_DIR/hub:tap://tap-service' -M '$WAN_DIR/wirefilter'" \
        </dev/null >"$WAN_DIR/wirefilter.log" 2>&1
    wan_wait_for 50 test -S "$WAN_DIR/wirefilter" || wan_fail "wirefilter did not start ($WAN_DIR/wirefilter.log)"
    # Neighbours known in advance: a lost ARP request on a lossy setting would stall a connection's start.
    local client_mac service_mac
    client_mac="$(ip -n "$WAN_CLIENT" -br link show "$WAN_DEVICE" | awk '{print $3}')"
    service_mac="$(ip -n "$WAN_SERVICE" -br link show "$WAN_DEVICE" | awk '{print $3}')"
    ip -n "$WAN_CLIENT" neigh replace "$WAN_SERVICE_ADDRESS" lladdr "$service_mac" dev "$WAN_DEVICE" nud permanent
    ip -n "$WAN_SERVICE" neigh replace "$WAN_CLIENT_ADDRESS" lladdr "$client_mac" dev "$WAN_DEVICE" nud permanent
    # Each connection starts from the kernel's defaults instead of what an earlier link setting taught it
    # about the other host (a lossy setting would lower the next one's slow-start threshold).
    wan_sysctl_both net.ipv4.tcp_no_metrics_save=1 || wan_fail "cannot set net.ipv4.tcp_no_metrics_save"
    # Room for a long link's window: with the kernel's usual 4 MiB most, every stream over 100 ms would be
    # held below 40 MB/s by its send buffer rather than by the path.
    wan_sysctl_both "net.ipv4.tcp_rmem=4096 131072 $WAN_BUFFER_MAX" || wan_fail "cannot set net.ipv4.tcp_rmem"
    wan_sysctl_both "net.ipv4.tcp_wmem=4096 16384 $WAN_BUFFER_MAX" || wan_fail "cannot set net.ipv4.tcp_wmem"
    # These bound only a buffer size a program sets itself (none of those measured does); a kernel may
    # keep them the machine's own, read-only in a namespace.
    local core
    for core in rmem_max wmem_max; do
        wan_sysctl_both "net.core.$core=$WAN_BUFFER_MAX" 2>/dev/null ||
            wan_say "net.core.$core stays the machine's (read-only in a namespace)"
    done
    # The benchmark gives every connection across the link its congestion control through the route
    # between the hosts; the default, for anything else, is bbr where the kernel offers it (a namespace
    # may default only to what the machine allows every user, which cubic often is not).
    if grep -qw bbr /proc/sys/net/ipv4/tcp_available_congestion_control; then
        wan_sysctl_both net.ipv4.tcp_congestion_control=bbr || wan_say "cannot default to bbr; keeping the kernel's"
    fi
}

# sshd on the service host with its own host key, configuration and /run (a private mount namespace, so
# the machine's /run is not touched); the client's key is the only way in.
wan_start_sshd() {
    ssh-keygen -q -t ed25519 -N '' -C protect-wan-host -f "$WAN_DIR/host_key" || wan_fail "ssh-keygen failed"
    ssh-keygen -q -t ed25519 -N '' -C protect-wan-client -f "$WAN_DIR/client_key" || wan_fail "ssh-keygen failed"
    cp "$WAN_DIR/client_key.pub" "$WAN_DIR/authorized_keys"
    cat >"$WAN_DIR/sshd_config" <<CONFIG
ListenAddress $WAN_SERVICE_ADDRESS:$WAN_SSH_PORT
HostKey $WAN_DIR/host_key
PidFile none
AuthorizedKeysFile $WAN_DIR/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
Compression no
AllowTcpForwarding local
X11Forwarding no
PrintMotd no
UseDNS no
LogLevel ERROR
CONFIG
    ip netns exec "$WAN_SERVICE" unshare --mount --propagation private sh -c \
        'mount -t tmpfs -o mode=0755 protect-wan-run /run && mkdir -m 0755 /run/sshd && exec /usr/sbin/sshd -D -e -f "$1"' \
        sh "$WAN_DIR/sshd_config" </dev/null >"$WAN_DIR/sshd.log" 2>&1 &
    wan_wait_for 100 sh -c "ip netns exec '$WAN_SERVICE' ss -Hltn 'sport = :$WAN_SSH_PORT' | grep -q LISTEN" ||
        wan_fail "sshd did not listen: $(cat "$WAN_DIR/sshd.log")"
}

# The accounts file of the testbed with every node on the service host's address.
wan_accounts() {
    python3 - "$1" "$WAN_DIR/accounts.json" "$WAN_SERVICE_ADDRESS" <<'PY'
import json, sys
source, target, address = sys.argv[1:]
with open(source) as f:
    accounts = json.load(f)
for account in accounts["accounts"].values():
    for t in account["targets"]:
        for node in t["nodes"]:
            node["ip"] = address
with open(target, "w") as f:
    json.dump(accounts, f, indent=2)
PY
}

# Runs protect-wan-bench (in directory $1) on the client host; the remaining arguments pass to it.
wan_run() {
    local bin="$1"
    shift
    trap wan_cleanup EXIT
    trap 'exit 130' INT TERM
    wan_say "hosts $WAN_CLIENT ($WAN_CLIENT_ADDRESS) and $WAN_SERVICE ($WAN_SERVICE_ADDRESS), link $WAN_LINK"
    wan_make_hosts
    wan_start_sshd
    wan_accounts "$bin/accounts.json" || wan_fail "cannot write the accounts file"
    local changed
    changed="$(IFS=,; echo "${WAN_CHANGED[*]}")"
    wan_say "kernel settings set in both hosts' namespaces: ${changed:-none}"
    # In the background with a bound on the whole run, so that a signal reaches this shell's traps at
    # once (they end the benchmark with everything else in the namespaces).
    TMPDIR="$WAN_DIR" ip netns exec "$WAN_CLIENT" timeout --kill-after=30 "${PROTECT_WAN_TIMEOUT:-2400}" \
        "$bin/protect-wan-bench" --service-netns "$WAN_SERVICE" --service-address "$WAN_SERVICE_ADDRESS" \
        --client-address "$WAN_CLIENT_ADDRESS" --device "$WAN_DEVICE" \
        --accounts "$WAN_DIR/accounts.json" --wirefilter "$WAN_DIR/wirefilter" --ssh-key "$WAN_DIR/client_key" \
        --ssh-port "$WAN_SSH_PORT" --changed "$changed" "$@" &
    local status=0
    wait $! || status=$?
    return "$status"
}
