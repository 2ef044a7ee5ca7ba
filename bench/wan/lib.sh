# shellcheck shell=bash
# The emulated link for check.sh and run.sh: two network namespaces joined
# by linkemu. Sourced; the script defines fail(), WORK (a folder that
# exists) and LINKEMU (the program), and calls wan_cleanup from its exit
# trap.
#
# Namespace A holds the servers and namespace B the clients; A is
# 10.77.0.1 and B 10.77.0.2 on the link. Both get their loopback up, so a
# round trip of 0 runs both ends in A over lo.

NS_A=tandrel-wan-a-$$
NS_B=tandrel-wan-b-$$
ADDR_A=10.77.0.1
ADDR_B=10.77.0.2
LINK_PID=
NS_MADE=
WAN_WATCHDOG_PID=

# Runs a command in a namespace. nsenter only switches the network
# namespace; `ip netns exec` also remounts /sys, which would put a few
# milliseconds more into every timed run.
#   in_ns NS COMMAND...
in_ns() {
    local ns=$1
    shift
    nsenter --net="/run/netns/$ns" -- "$@"
}

# Remembers a process for the watchdog, should the script be killed
# outright.
wan_track() {
    echo "$1" >>"$WORK/pids"
}

wan_make_namespaces() {
    command -v nsenter >/dev/null || fail "nsenter (util-linux) is needed"
    [ -c /dev/net/tun ] || fail "/dev/net/tun is missing: no TUN driver"
    ip netns add "$NS_A" || fail "cannot make network namespace $NS_A"
    NS_MADE="$NS_A"
    ip netns add "$NS_B" || fail "cannot make network namespace $NS_B"
    NS_MADE="$NS_A $NS_B"
    ip -n "$NS_A" link set lo up
    ip -n "$NS_B" link set lo up
    : >"$WORK/pids"
    # If the script is killed outright, no trap runs: the watchdog sees our
    # end of the pipe close however we end and removes what we made. It
    # lives in its own session, so that a signal to our process group does
    # not take it along. It reads the pids only then, so it also stops a
    # link or server started after it.
    mkfifo "$WORK/alive"
    # shellcheck disable=SC2016 # expanded by the inner shell
    setsid bash -c 'read -r _ <"$1" || true
        for pid in $(cat "$2/pids" 2>/dev/null) $(ip netns pids "$3" 2>/dev/null) \
            $(ip netns pids "$4" 2>/dev/null); do
            kill -TERM "$pid" 2>/dev/null || true
        done
        sleep 2
        for pid in $(cat "$2/pids" 2>/dev/null) $(ip netns pids "$3" 2>/dev/null) \
            $(ip netns pids "$4" 2>/dev/null); do
            kill -KILL "$pid" 2>/dev/null || true
        done
        ip netns del "$3" 2>/dev/null || true
        ip netns del "$4" 2>/dev/null || true
        rm -rf -- "$2"' watchdog "$WORK/alive" "$WORK" "$NS_A" "$NS_B" \
        </dev/null >/dev/null 2>&1 &
    WAN_WATCHDOG_PID=$!
    # Read and write: opening does not wait for the watchdog to be reading.
    exec 9<>"$WORK/alive"
}

# Starts linkemu and waits until both devices carry their addresses.
#   wan_start_link RTT_MS RATE_MBIT [MORE LINKEMU SWITCHES...]
wan_start_link() {
    local rtt=$1 rate=$2
    shift 2
    "$LINKEMU" --ns-a "$NS_A" --ns-b "$NS_B" --addr-a "$ADDR_A" --addr-b "$ADDR_B" \
        --rtt-ms "$rtt" --rate-mbit "$rate" "$@" </dev/null >"$WORK/linkemu.out" 2>&1 9>&- &
    LINK_PID=$!
    wan_track "$LINK_PID"
    for _ in $(seq 100); do
        if grep -qs '^linkemu: up' "$WORK/linkemu.out"; then
            return 0
        fi
        [ -d "/proc/$LINK_PID" ] || break
        sleep 0.05
    done
    cat "$WORK/linkemu.out" >&2
    fail "linkemu did not come up"
}

# Stops linkemu; its devices go with it. Its counts stay in linkemu.out.
wan_stop_link() {
    [ -n "$LINK_PID" ] || return 0
    kill -TERM "$LINK_PID" 2>/dev/null || true
    for _ in $(seq 50); do
        [ -d "/proc/$LINK_PID" ] || break
        sleep 0.1
    done
    kill -KILL "$LINK_PID" 2>/dev/null || true
    wait "$LINK_PID" 2>/dev/null || true
    LINK_PID=
}

# Waits until something in namespace NS listens on PORT, without connecting
# (our server would take a probe for its one session).
#   wan_wait_listening NS PORT PID NAME
wan_wait_listening() {
    local ns=$1 port=$2 pid=$3 name=$4 hex
    hex=$(printf '%04X' "$port")
    for _ in $(seq 200); do
        [ -d "/proc/$pid" ] || fail "$name ended before it listened"
        # shellcheck disable=SC2016 # awk's own fields
        if in_ns "$ns" awk -v port="$hex" 'FNR > 1 { split($2, a, ":"); if (a[2] == port && $4 == "0A") found = 1 }
            END { exit !found }' /proc/net/tcp /proc/net/tcp6; then
            return 0
        fi
        sleep 0.05
    done
    fail "$name does not listen on port $port after 10 s"
}

# Stops what is left in the namespaces (only what this script started can
# be in them), removes them, and the watchdog. Safe to call more than once.
wan_cleanup() {
    local ns pid
    if [ -n "$WAN_WATCHDOG_PID" ]; then
        kill "$WAN_WATCHDOG_PID" 2>/dev/null || true
        wait "$WAN_WATCHDOG_PID" 2>/dev/null || true
        WAN_WATCHDOG_PID=
        exec 9>&-
    fi
    wan_stop_link
    for ns in $NS_MADE; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do
            kill -KILL "$pid" 2>/dev/null || true
        done
    done
    for ns in $NS_MADE; do
        # A process just killed may hold the namespace for a moment.
        for _ in $(seq 20); do
            ip netns del "$ns" 2>/dev/null && break
            sleep 0.1
        done
    done
    NS_MADE=
}
