#!/usr/bin/env bash
# Checks the emulated link before anything is timed over it: at each round
# trip asked, TCP must see that round trip (connect time and a one-byte
# request/reply, within 1 ms) and one bulk stream must reach 85 % of the
# rate. Prints the asked and measured figures side by side, and TCP's
# buffer limits in the namespaces.
#
#   bench/wan/check.sh [-r "40 200"] [-b RATE_MBIT] [-t SECONDS]
#
# Needs root (namespaces, TUN). Builds linkemu in ${BUILD_DIR:-build-bench}
# and removes the namespaces, the link and its folder however it ends.
set -euo pipefail

usage() {
    echo "usage: $0 [-r \"RTT_MS...\"] [-b RATE_MBIT] [-t SECONDS]" >&2
    exit 2
}

RTTS="40 200"
RATE=100
SECONDS_PER_STREAM=10
while getopts "r:b:t:h" option; do
    case $option in
        r) RTTS=$OPTARG ;;
        b) RATE=$OPTARG ;;
        t) SECONDS_PER_STREAM=$OPTARG ;;
        *) usage ;;
    esac
done
[[ $RATE =~ ^[0-9]+(\.[0-9]+)?$ && $SECONDS_PER_STREAM =~ ^[1-9][0-9]*$ ]] || usage
for rtt in $RTTS; do
    [[ $rtt =~ ^[0-9]+(\.[0-9]+)?$ ]] || usage
done
[ "$(id -u)" -eq 0 ] || { echo "$0 needs root (network namespaces, TUN devices)" >&2; exit 2; }

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD="$ROOT/${BUILD_DIR:-build-bench}"
HERE="$ROOT/bench/wan"
LINKEMU="$BUILD/bin/linkemu"
PROBE_PORT=5201
WORK=
PROBE_PID=

fail() {
    echo "$*" >&2
    exit 1
}

# shellcheck disable=SC2317 # run by the exit trap
cleanup() {
    local status=$?
    trap - EXIT INT TERM HUP
    # A reader of our output that has gone (| head) must not end the
    # cleanup half-way.
    trap '' PIPE
    if [ -n "$PROBE_PID" ]; then
        kill "$PROBE_PID" 2>/dev/null || true
        wait "$PROBE_PID" 2>/dev/null || true
    fi
    wan_cleanup
    if [ "$status" -ne 0 ] && [ -n "$WORK" ] && [ -s "$WORK/linkemu.out" ]; then
        echo "--- linkemu" >&2
        cat "$WORK/linkemu.out" >&2
    fi
    [ -z "$WORK" ] || rm -rf -- "$WORK"
    exit "$status"
}

# shellcheck source=bench/wan/lib.sh
. "$HERE/lib.sh"
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DTANDREL_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$BUILD" -j"${JOBS:-2}" linkemu >/dev/null

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tandrel-wan-check.XXXXXX")
wan_make_namespaces

# TCP's buffers, here and in a fresh namespace: which of them a namespace
# has of its own shows in a value set in one and read in the other.
echo "TCP buffers (min default max, bytes), congestion control:"
for key in net.ipv4.tcp_rmem net.ipv4.tcp_wmem net.core.rmem_max net.core.wmem_max \
    net.ipv4.tcp_congestion_control; do
    host=$(sysctl -n "$key" 2>/dev/null | tr '\t' ' ' || echo absent)
    inside=$(in_ns "$NS_B" sysctl -n "$key" 2>/dev/null | tr '\t' ' ' || echo absent)
    own="one for all namespaces"
    # A value lowered in the namespace only (a namespace may not raise its
    # limits above the host's), and put back at once, on the host too should
    # it turn out to be shared.
    if [ "$inside" = absent ]; then
        own="not visible in a namespace"
    elif [ "$key" = net.ipv4.tcp_congestion_control ]; then
        own="per namespace, not probed"
    else
        probe_value=$(echo "$inside" | awk '{ $NF = $NF - 4096; print }')
        in_ns "$NS_B" sysctl -q -w "$key=$probe_value" >/dev/null 2>&1 || true
        if [ "$(in_ns "$NS_B" sysctl -n "$key" | tr '\t' ' ')" != "$probe_value" ]; then
            own="read-only in a namespace: the host's"
        elif [ "$(sysctl -n "$key" | tr '\t' ' ')" = "$host" ]; then
            own="own per namespace"
        else
            sysctl -q -w "$key=$host"
        fi
        in_ns "$NS_B" sysctl -q -w "$key=$inside" >/dev/null 2>&1 || true
    fi
    printf '  %-33s host: %-24s new namespace: %-24s %s\n' "$key" "$host" "$inside" "$own"
done
wmem_max=$(in_ns "$NS_B" sysctl -n net.ipv4.tcp_wmem | awk '{ print $3 }')
rmem_max=$(in_ns "$NS_B" sysctl -n net.ipv4.tcp_rmem | awk '{ print $3 }')
for rtt in $RTTS; do
    awk -v rtt="$rtt" -v rate="$RATE" -v w="$wmem_max" -v r="$rmem_max" 'BEGIN {
        bdp = rate * 1e6 / 8 * rtt / 1e3
        # With the default tcp_adv_win_scale (1) half the receive buffer is
        # window; the sender must keep everything unacknowledged.
        printf "  %g Mbit/s at %g ms: BDP %.0f bytes; autotuning allows a send buffer of %d and a window of about %d: %s\n",
            rate, rtt, bdp, w, r / 2, (w >= bdp && r / 2 >= bdp) ? "reachable" : "NOT reachable with these defaults"
    }'
done

in_ns "$NS_A" python3 "$HERE/probe.py" serve "$PROBE_PORT" </dev/null >"$WORK/probe.out" 2>&1 9>&- &
PROBE_PID=$!
wan_track "$PROBE_PID"
wan_wait_listening "$NS_A" "$PROBE_PORT" "$PROBE_PID" "the probe's server"

status=0
for rtt in $RTTS; do
    wan_start_link "$rtt" "$RATE"
    rtt_out=$(timeout 60 nsenter --net="/run/netns/$NS_B" -- python3 "$HERE/probe.py" rtt "$ADDR_A" "$PROBE_PORT" 20 9>&-) ||
        fail "the round-trip probe failed at $rtt ms"
    rate_out=$(timeout $((SECONDS_PER_STREAM + 60)) nsenter --net="/run/netns/$NS_B" -- \
        python3 "$HERE/probe.py" rate "$ADDR_A" "$PROBE_PORT" "$SECONDS_PER_STREAM" 9>&-) ||
        fail "the rate probe failed at $rtt ms"
    wan_stop_link
    connect_ms=$(echo "$rtt_out" | awk '/^connect/ { print $4 }')
    reply_ms=$(echo "$rtt_out" | awk '/^request/ { print $4 }')
    late=$(echo "$rate_out" | awk '{ print $NF }')
    whole=$(echo "$rate_out" | awk '{ print $(NF - 3) }' | tr -d ',')
    verdict=$(awk -v rtt="$rtt" -v c="$connect_ms" -v q="$reply_ms" -v late="$late" -v rate="$RATE" 'BEGIN {
        ok = (c - rtt <= 1 && rtt - c <= 1 && q - rtt <= 1 && rtt - q <= 1 && late >= 0.85 * rate)
        print ok ? "ok" : "FAILED" }')
    echo "rtt asked $rtt ms: connect $connect_ms ms, request/reply $reply_ms ms (median of 20);" \
        "rate asked $RATE Mbit/s: ${late} Mbit/s over the second half of a ${SECONDS_PER_STREAM} s stream" \
        "(${whole} over all of it): $verdict"
    sed -n 's/^linkemu: from /  linkemu from /p' "$WORK/linkemu.out"
    [ "$verdict" = ok ] || status=1
done
exit $status
