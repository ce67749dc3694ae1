# The reference service (testbed/run-service) run from a script: its fixed ports, starting it from a build's
# bin directory, waiting for lines with a bound, and stopping children. Sourced; sets nothing else.

readonly TESTBED_HOST=127.0.0.1
# Everything the testbed and the client's forwards listen on; someone else on one of them would make a run
# fail in a confusing way, or, on a forward port, answer in the tunnel's place.
readonly TESTBED_PORTS=(18080 17001 17002 17003 18090 18091 18081 18082)
readonly TESTBED_READY_SECONDS=60
readonly TESTBED_STOP_CHILD_SECONDS=10

testbed_pid=""

running() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }

# Sends TERM to one child, waits for it (bounded), then KILL.
stop_child() {
    local pid="$1" waited=0
    running "$pid" || { wait "$pid" 2>/dev/null || true; return 0; }
    kill -TERM "$pid" 2>/dev/null || true
    while running "$pid" && [ $waited -lt $((TESTBED_STOP_CHILD_SECONDS * 10)) ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    running "$pid" && kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null || true
}

# Waits until the file has a line that matches the pattern, while the process runs; false otherwise.
wait_for_line() {
    local file="$1" pattern="$2" pid="$3" seconds="$4"
    local deadline=$((SECONDS + seconds))
    until grep -q -- "$pattern" "$file" 2>/dev/null; do
        running "$pid" || { grep -q -- "$pattern" "$file" 2>/dev/null && return 0; return 1; }
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.1
    done
}

# Why a line did not come: the process ended without it, or the time ran out.
no_line() {
    local pid="$1" what="$2" seconds="$3"
    if running "$pid"; then
        echo "no $what within $seconds s"
    else
        echo "it ended without $what"
    fi
}

# Prints the first fixed port something listens on; false when all are free.
testbed_port_in_use() {
    local port
    for port in "${TESTBED_PORTS[@]}"; do
        if (exec 4<>"/dev/tcp/$TESTBED_HOST/$port") 2>/dev/null; then
            echo "$port"
            return 0
        fi
    done
    return 1
}

# Starts the service from the programs in bin, its log in work/service.log; true once it is ready.
# Its standard input is a FIFO held open on descriptor 3 for the service's whole life: should the caller
# die without testbed_stop, the input ends and the service stops by itself.
testbed_start() {
    local bin="$1" work="$2"
    mkfifo "$work/service.in"
    python3 "$bin/run-service" --bin "$bin" <"$work/service.in" >"$work/service.log" 2>&1 &
    testbed_pid=$!
    exec 3>"$work/service.in"
    wait_for_line "$work/service.log" '^ready$' "$testbed_pid" "$TESTBED_READY_SECONDS"
}

# Stops the service if it was started; it stops on the end of its input as on TERM.
testbed_stop() {
    [ -n "$testbed_pid" ] || return 0
    exec 3>&-
    stop_child "$testbed_pid"
    testbed_pid=""
}
