#!/usr/bin/env bash
# Times a whole TandrelClient sync run against TandrelServer beside
# `rsync -a --checksum` against an rsync daemon, over an emulated wide-area
# link (linkemu between two network namespaces), taking turns, and prints
# the medians and the ratios ours/rsync, one table per round trip, and with
# them the serving side's CPU time and the bytes on the link per run.
#
#   bench/wan/run.sh [-n ROUNDS] [-r "0 40 200"] [-c "CASES"] [-d put|get|both]
#                    [-b RATE_MBIT] [-t TIMEOUT_S] [--tls]
#
# Cases (-c, any of them, in this order by default):
#   unchanged  1000 files of 4 KiB, every one already equal on the other side
#   changed    1000 files of 4 KiB, every one with new content
#   bytes      50 files of 1 MiB, 8 bytes changed in each
#   block      2 files of 32 MiB, one 4 KiB block changed in each
# A round trip of 0 runs both ends in one namespace over its loopback, with
# no link; any other runs the clients in a second namespace behind linkemu
# at RATE_MBIT (100 by default). --tls times ours with TLS on too (rsync
# has none) and prints it against rsync and against ours without TLS.
# EXTRA_SERVER_KEYS (lines) goes into the client script's
# [SERVER] section, EXTRA_TCP_KEYS into the server's [TCP].
#
# Needs root. Builds TandrelServer, TandrelClient and linkemu in Release in
# ${BUILD_DIR:-build-bench} (JOBS sets ninja's parallelism) and leaves
# nothing behind: link, servers, namespaces and the temporary folder go on
# success, failure and Ctrl+C, and by a watchdog should the script itself
# be killed.
set -euo pipefail

usage() {
    echo "usage: $0 [-n ROUNDS] [-r \"RTT_MS...\"] [-c \"unchanged changed bytes block\"]" \
        "[-d put|get|both] [-b RATE_MBIT] [-t TIMEOUT_S] [--tls]" >&2
    exit 2
}

ROUNDS=3
RTTS="0 40 200"
CASES="unchanged changed bytes block"
DIRECTIONS=both
RATE=100
# A run that hangs must end the benchmark, not stall it.
RUN_TIMEOUT_S=600
TLS=
args=()
for arg in "$@"; do
    if [ "$arg" = --tls ]; then TLS=yes; else args+=("$arg"); fi
done
set -- ${args[@]+"${args[@]}"}
while getopts "n:r:c:d:b:t:h" option; do
    case $option in
        n) ROUNDS=$OPTARG ;;
        r) RTTS=$OPTARG ;;
        c) CASES=$OPTARG ;;
        d) DIRECTIONS=$OPTARG ;;
        b) RATE=$OPTARG ;;
        t) RUN_TIMEOUT_S=$OPTARG ;;
        *) usage ;;
    esac
done
shift $((OPTIND - 1))
[ $# -eq 0 ] || usage
[[ $ROUNDS =~ ^[1-9][0-9]*$ && $RATE =~ ^[0-9]+(\.[0-9]+)?$ && $RUN_TIMEOUT_S =~ ^[1-9][0-9]*$ ]] ||
    usage
for rtt in $RTTS; do
    [[ $rtt =~ ^[0-9]+(\.[0-9]+)?$ ]] || usage
done
for kind in $CASES; do
    case $kind in unchanged | changed | bytes | block) ;; *) usage ;; esac
done
case $DIRECTIONS in
    put) DIRECTIONS=PUT ;;
    get) DIRECTIONS=GET ;;
    both) DIRECTIONS="PUT GET" ;;
    *) usage ;;
esac
[ "$(id -u)" -eq 0 ] || { echo "$0 needs root (network namespaces, TUN devices)" >&2; exit 2; }

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD="$ROOT/${BUILD_DIR:-build-bench}"
HERE="$ROOT/bench/wan"
LINKEMU="$BUILD/bin/linkemu"
USER_NAME=bench
PASSWORD=bench
MODULE=bench
# Ports inside namespace A, which holds nothing else.
SERVER_PORT=2121
TLS_SERVER_PORT=2122
RSYNCD_PORT=873

WORK=
SERVER_PID=
TLS_SERVER_PID=
RSYNCD_PID=
RUN_PID=

fail() {
    echo "$*" >&2
    exit 1
}

# Sends TERM to a process (or, with "group", to its process group), gives it
# a few seconds to end and then kills it.
#   stop_process PID [group]
stop_process() {
    local pid=$1 target=$1
    if [ "${2:-}" = group ]; then
        target=-$1
    fi
    kill -TERM -- "$target" 2>/dev/null || true
    for _ in $(seq 50); do
        [ -d "/proc/$pid" ] || break
        sleep 0.1
    done
    kill -KILL -- "$target" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

cleanup() {
    local status=$?
    trap - EXIT INT TERM HUP
    # A reader of our output that has gone (| head) must not end the
    # cleanup half-way.
    trap '' PIPE
    # The client finishes its run before it heeds SIGINT or SIGTERM.
    if [ -n "$RUN_PID" ]; then
        kill -KILL -- "-$RUN_PID" 2>/dev/null || kill -KILL "$RUN_PID" 2>/dev/null || true
        wait "$RUN_PID" 2>/dev/null || true
    fi
    [ -z "$SERVER_PID" ] || stop_process "$SERVER_PID"
    [ -z "$TLS_SERVER_PID" ] || stop_process "$TLS_SERVER_PID"
    [ -z "$RSYNCD_PID" ] || stop_process "$RSYNCD_PID" group
    wan_cleanup
    if [ $status -ne 0 ] && [ -n "$WORK" ]; then
        for log in server.log server-tls.log rsyncd.log client.out client.err rsync.out linkemu.out; do
            if [ -s "$WORK/$log" ]; then
                echo "--- last lines of $log" >&2
                tail -n 20 "$WORK/$log" >&2
            fi
        done
    fi
    [ -z "$WORK" ] || rm -rf -- "$WORK"
    exit $status
}

# shellcheck source=bench/wan/lib.sh
. "$HERE/lib.sh"
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

if ! command -v rsync >/dev/null; then
    echo "installing rsync" >&2
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq rsync >/dev/null
fi
[ -z "$TLS" ] || command -v openssl >/dev/null || fail "--tls needs openssl for its certificate"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DTANDREL_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$BUILD" -j"${JOBS:-2}" TandrelServer TandrelClient linkemu >/dev/null

# On disk, not in memory: a stored copy should cost what it does in use.
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tandrel-wan.XXXXXX")
mkdir -p "$WORK/server" "$WORK/server-tls" "$WORK/client" "$WORK/master" \
    "$WORK/ours/local" "$WORK/ours/remote" "$WORK/rsync/local" "$WORK/rsync/remote"
# Each program reads its settings beside its own file, so each gets a copy.
cp "$BUILD/bin/TandrelServer" "$WORK/server/"
cp "$BUILD/bin/TandrelServer" "$WORK/server-tls/"
cp "$BUILD/bin/TandrelClient" "$WORK/client/"

wan_make_namespaces
# The kernel keeps what it learnt of a peer (its ssthresh, its round trip)
# for the next connection to it; every run should start as a first one.
# Per namespace, so the host is untouched.
ip netns exec "$NS_A" sysctl -q -w net.ipv4.tcp_no_metrics_save=1
ip netns exec "$NS_B" sysctl -q -w net.ipv4.tcp_no_metrics_save=1

write_server_settings() {
    local file=$1 port=$2
    {
        echo "[TCP]"
        echo "Port=$port"
        echo "StartDir=$WORK/ours/remote"
        echo "Welcome=bench"
        if [ "$port" = "$TLS_SERVER_PORT" ]; then
            echo "TlsCertificate=$WORK/cert.pem"
            echo "TlsKey=$WORK/key.pem"
            echo "TlsRequired=Yes"
        fi
        [ -z "${EXTRA_TCP_KEYS:-}" ] || printf '%s\n' "$EXTRA_TCP_KEYS"
        echo "[USER]"
        echo "User=$USER_NAME"
        echo "Pwd=$PASSWORD"
    } >"$file"
}

# The servers listen on every address of namespace A: its loopback for a
# round trip of 0, the link's end for the others.
#   start_server FOLDER PORT LOG
start_server() {
    local folder=$1 port=$2 log=$3 pid
    write_server_settings "$folder/TandrelServer.INI" "$port"
    (cd "$folder" && exec nsenter --net="/run/netns/$NS_A" -- ./TandrelServer -start -console) \
        </dev/null >"$log" 2>&1 9>&- &
    pid=$!
    wan_track "$pid"
    wan_wait_listening "$NS_A" "$port" "$pid" "TandrelServer"
    grep -qx "Server started on port $port" "$log" ||
        fail "TandrelServer listens but did not report its start"
    STARTED_PID=$pid
}

start_server "$WORK/server" "$SERVER_PORT" "$WORK/server.log"
SERVER_PID=$STARTED_PID
if [ -n "$TLS" ]; then
    # The client checks the certificate for the address it connects to.
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
        -subj "/CN=tandrel-bench" -addext "subjectAltName=IP:$ADDR_A,IP:127.0.0.1" \
        -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
    start_server "$WORK/server-tls" "$TLS_SERVER_PORT" "$WORK/server-tls.log"
    TLS_SERVER_PID=$STARTED_PID
fi

{
    echo "use chroot = no"
    echo "log file = $WORK/rsyncd.log"
    echo "[$MODULE]"
    echo "path = $WORK/rsync/remote"
    echo "read only = no"
    # As root the daemon would otherwise become nobody and could not write
    # to the module.
    echo "uid = 0"
    echo "gid = 0"
} >"$WORK/rsyncd.conf"
# Its own process group, so that stopping it takes any forked session too.
setsid nsenter --net="/run/netns/$NS_A" -- rsync --daemon --no-detach --config="$WORK/rsyncd.conf" \
    --port="$RSYNCD_PORT" </dev/null >"$WORK/rsyncd.out" 2>&1 9>&- &
RSYNCD_PID=$!
wan_track "$RSYNCD_PID"
wan_wait_listening "$NS_A" "$RSYNCD_PORT" "$RSYNCD_PID" "the rsync daemon"

# --- the trees

case_files() {
    case $1 in
        unchanged | changed) echo 1000 ;;
        bytes) echo 50 ;;
        block) echo 2 ;;
        warm) echo 1 ;;
    esac
}

case_kib() {
    case $1 in
        unchanged | changed | warm) echo 4 ;;
        bytes) echo 1024 ;;
        block) echo 32768 ;;
    esac
}

case_title() {
    case $1 in
        unchanged) echo "1000 x 4 KiB, unchanged" ;;
        changed) echo "1000 x 4 KiB, all changed" ;;
        bytes) echo "50 x 1 MiB, 8 bytes changed" ;;
        block) echo "2 x 32 MiB, 4 KiB changed" ;;
    esac
}

# Fills FOLDER with FILES files of KIB KiB of random bytes (f0000, f0001...).
#   random_tree FOLDER FILES KIB
random_tree() {
    head -c "$(($2 * $3 * 1024))" /dev/urandom | split -b "$(($3 * 1024))" -a 4 -d - "$1/f"
}

# Writes COUNT random bytes at OFFSET of FILE, in place.
#   overwrite FILE OFFSET COUNT
overwrite() {
    head -c "$3" /dev/urandom | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# Makes a new pair of trees for one round of a case: master/base is what the
# destination holds before the run, master/new what the source holds and
# the destination must hold after it.
#   make_masters CASE
make_masters() {
    local kind=$1 files kib file size
    files=$(case_files "$kind")
    kib=$(case_kib "$kind")
    rm -rf "$WORK/master/base" "$WORK/master/new"
    mkdir "$WORK/master/base"
    random_tree "$WORK/master/base" "$files" "$kib"
    cp -a "$WORK/master/base" "$WORK/master/new"
    size=$((kib * 1024))
    case $kind in
        changed | warm) random_tree "$WORK/master/new" "$files" "$kib" ;;
        bytes)
            for file in "$WORK"/master/new/*; do
                overwrite "$file" $(((RANDOM * 32768 + RANDOM) % (size - 8))) 8
            done
            ;;
        block)
            for file in "$WORK"/master/new/*; do
                head -c 4096 /dev/urandom |
                    dd of="$file" bs=4096 seek=$(((RANDOM * 32768 + RANDOM) % (size / 4096))) \
                        conv=notrunc status=none
            done
            ;;
    esac
}

# Empties FOLDER and fills it with a copy of master/WHICH.
#   fill FOLDER WHICH
fill() {
    find "$1" -mindepth 1 -delete
    cp -a "$WORK/master/$2/." "$1/"
}

# Gives a tool's two sides the state before the run: the source holds the
# new tree, the destination the base one.
#   prepare TOOL DIRECTION
prepare() {
    local tool=$1 direction=$2
    if [ "$direction" = PUT ]; then
        fill "$WORK/$tool/local" new
        fill "$WORK/$tool/remote" base
    else
        fill "$WORK/$tool/remote" new
        fill "$WORK/$tool/local" base
    fi
}

# --- the runs

# Runs a program in the background and waits for it: a signal to the script
# then ends the wait at once and cleanup stops the program. timeout puts
# itself and the program in a process group of their own, so both can be
# stopped together.
#   run_child COMMAND...
run_child() {
    local status=0
    timeout -k 5 "$RUN_TIMEOUT_S" "$@" </dev/null 9>&- &
    RUN_PID=$!
    wait "$RUN_PID" || status=$?
    RUN_PID=
    return $status
}

# Writes the client's script for one run.
#   write_script DIRECTION TLS(yes or empty)
write_script() {
    local direction=$1 tls=$2 port=$SERVER_PORT file
    [ -z "$tls" ] || port=$TLS_SERVER_PORT
    {
        echo "[TandrelClient]"
        echo "Version=Quillon 4.1"
        echo "[SERVER]"
        echo "Label=bench"
        echo "Address=$SERVER_ADDR"
        echo "Port=$port"
        echo "User=$USER_NAME"
        echo "Pwd=$PASSWORD"
        echo "Log=$WORK/client.log"
        if [ -n "$tls" ]; then
            echo "Tls=Yes"
            echo "TlsCaFile=$WORK/cert.pem"
        fi
        [ -z "${EXTRA_SERVER_KEYS:-}" ] || printf '%s\n' "$EXTRA_SERVER_KEYS"
        if [ "$direction" = PUT ]; then
            echo "[PUT]"
            echo "LocalFiles=*"
            echo "LocalDir=$WORK/ours/local"
            echo "RemoteDir="
        else
            # A GET section names its files: the server is not asked for a
            # listing.
            echo "[GET]"
            for file in "$WORK"/master/new/*; do
                echo "RemoteFiles=${file##*/}"
            done
            echo "LocalDir=$WORK/ours/local"
            echo "RemoteDir="
        fi
    } >"$WORK/client/TandrelClient.INI"
}

run_ours() {
    run_child nsenter --net="/run/netns/$CLIENT_NS" -- "$WORK/client/TandrelClient" -silent -console \
        >"$WORK/client.out" 2>"$WORK/client.err"
}

run_rsync() {
    local url="rsync://$SERVER_ADDR:$RSYNCD_PORT/$MODULE/"
    if [ "$1" = PUT ]; then
        run_child nsenter --net="/run/netns/$CLIENT_NS" -- rsync -a --checksum --stats \
            "$WORK/rsync/local/" "$url" >"$WORK/rsync.out" 2>&1
    else
        run_child nsenter --net="/run/netns/$CLIENT_NS" -- rsync -a --checksum --stats \
            "$url" "$WORK/rsync/local/" >"$WORK/rsync.out" 2>&1
    fi
}

# Untimed: a run counts only when it did what the case expects, file for
# file, and left both sides equal to the new tree.
#   check TOOL CASE DIRECTION STATUS
check() {
    local tool=$1 kind=$2 direction=$3 status=$4 files expected count name=$1
    files=$(case_files "$kind")
    [ "$tool" = ours ] || name=rsync
    [ "$tool" != ours-tls ] || name="ours (TLS)"
    if [ "$tool" = rsync ]; then
        [ "$status" -eq 0 ] || fail "rsync ($kind $direction) exited with $status"
        if [ "$kind" = unchanged ]; then expected=0; else expected=$files; fi
        count=$(awk -F': ' '/^Number of regular files transferred:/ { gsub(",", "", $2); print $2 }' \
            "$WORK/rsync.out")
        [ "$count" = "$expected" ] ||
            fail "rsync ($kind $direction): ${count:-no count of} files transferred, $expected expected"
    else
        [ "$status" -eq 0 ] || fail "TandrelClient $name ($kind $direction) exited with $status"
        grep -qx "$direction Files: $files OK" "$WORK/client.out" ||
            fail "TandrelClient $name ($kind $direction): no line \"$direction Files: $files OK\""
        if [ "$kind" = unchanged ]; then expected="OK EQUAL: $direction "; else expected="OK TRANSM: $direction "; fi
        count=$(grep -c "^$expected" "$WORK/client.out" || true)
        [ "$count" -eq "$files" ] ||
            fail "TandrelClient $name ($kind $direction): $count of $files lines \"$expected…\""
    fi
    local side=ours
    [ "$tool" = rsync ] && side=rsync
    if ! diff -rq "$WORK/master/new" "$WORK/$side/local" >/dev/null ||
        ! diff -rq "$WORK/master/new" "$WORK/$side/remote" >/dev/null; then
        fail "$name ($kind $direction): the two sides are not both the new tree"
    fi
}

now_ns() {
    date +%s%N
}

# The CPU time in ms the serving side has used so far: TandrelServer's own
# (its sessions are threads), or what the rsync daemon's sessions used (it
# forks one per connection and reaps it).
#   serving_cpu_ms TOOL
serving_cpu_ms() {
    local pid=$SERVER_PID fields
    [ "$1" != rsync ] || pid=$RSYNCD_PID
    [ "$1" != ours-tls ] || pid=$TLS_SERVER_PID
    # The fields after the command's name, which ends with the last ')'.
    read -r -a fields <<<"$(sed 's/.*) //' "/proc/$pid/stat")"
    # utime, stime, cutime, cstime are fields 14 to 17, so 11 to 14 here.
    awk -v u="${fields[11]}" -v s="${fields[12]}" -v cu="${fields[13]}" -v cs="${fields[14]}" \
        -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%d", (u + s + cu + cs) * 1000 / hz }'
}

# The bytes that crossed the link so far, out of and into the client's
# namespace ("OUT IN"); "0 0" without a link.
link_bytes() {
    if [ "$CLIENT_NS" = "$NS_A" ]; then
        echo "0 0"
        return
    fi
    ip netns exec "$CLIENT_NS" sh -c 'for d in /sys/class/net/*; do
            [ "${d##*/}" = lo ] || echo "$(cat "$d/statistics/tx_bytes") $(cat "$d/statistics/rx_bytes")"
        done' | awk '{ o += $1; i += $2 } END { printf "%d %d", o, i }'
}

# Prepares and times one run; leaves its wall-clock time in ms in MS.
#   timed TOOL CASE DIRECTION
timed() {
    local tool=$1 kind=$2 direction=$3 side=ours start end status=0
    [ "$tool" = rsync ] && side=rsync
    prepare "$side" "$direction"
    [ "$tool" = rsync ] || write_script "$direction" "$([ "$tool" = ours-tls ] && echo yes)"
    # Written pages of the preparation go to disk now, not during the run.
    sync
    local cpu_before bytes_before cpu_after bytes_after
    cpu_before=$(serving_cpu_ms "$tool")
    bytes_before=$(link_bytes)
    start=$(now_ns)
    if [ "$tool" = rsync ]; then run_rsync "$direction" || status=$?; else run_ours || status=$?; fi
    end=$(now_ns)
    # The daemon's session is counted once the daemon has reaped it.
    for _ in $(seq 100); do
        [ "$tool" = rsync ] && pgrep -P "$RSYNCD_PID" >/dev/null || break
        sleep 0.02
    done
    cpu_after=$(serving_cpu_ms "$tool")
    bytes_after=$(link_bytes)
    check "$tool" "$kind" "$direction" "$status"
    MS=$(awk -v ns=$((end - start)) 'BEGIN { printf "%.1f", ns / 1e6 }')
    CPU_MS=$((cpu_after - cpu_before))
    read -r out_before in_before <<<"$bytes_before"
    read -r out_after in_after <<<"$bytes_after"
    KIB_OUT=$(((out_after - out_before) / 1024))
    KIB_IN=$(((in_after - in_before) / 1024))
}

median() {
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
        END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

TOOLS=(ours rsync)
[ -z "$TLS" ] || TOOLS=(ours rsync ours-tls)
declare -A TIMES=() CPUS=() OUTS=() INS=()
MS=
CPU_MS=
KIB_OUT=
KIB_IN=

for rtt in $RTTS; do
    if [ "$rtt" = 0 ] || awk -v r="$rtt" 'BEGIN { exit !(r == 0) }'; then
        CLIENT_NS=$NS_A
        SERVER_ADDR=127.0.0.1
        link="loopback in one namespace, no link"
    else
        CLIENT_NS=$NS_B
        SERVER_ADDR=$ADDR_A
        wan_start_link "$rtt" "$RATE"
        link="linkemu, $RATE Mbit/s"
    fi
    # Warms the link's path, both servers and the page cache; not counted.
    make_masters warm
    for tool in "${TOOLS[@]}"; do
        for direction in $DIRECTIONS; do
            timed "$tool" warm "$direction"
        done
    done
    for kind in $CASES; do
        for round in $(seq "$ROUNDS"); do
            make_masters "$kind"
            # The order flips every round, so that a burst of load from
            # elsewhere on the machine does not always hit the same tool.
            if ((round % 2)); then order=("${TOOLS[@]}"); else order=(); for ((i = ${#TOOLS[@]} - 1; i >= 0; i--)); do order+=("${TOOLS[i]}"); done; fi
            line="rtt $rtt ms, $kind, round $round:"
            for direction in $DIRECTIONS; do
                for tool in "${order[@]}"; do
                    timed "$tool" "$kind" "$direction"
                    TIMES[$rtt|$kind|$direction|$tool]+="$MS "
                    CPUS[$rtt|$kind|$direction|$tool]+="$CPU_MS "
                    OUTS[$rtt|$kind|$direction|$tool]+="$KIB_OUT "
                    INS[$rtt|$kind|$direction|$tool]+="$KIB_IN "
                    line+=" $direction $tool $MS ms;"
                done
            done
            echo "$line" >&2
        done
    done
    wan_stop_link

    echo
    echo "round trip $rtt ms ($link), median of $ROUNDS round(s), wall-clock ms"
    header=$(printf '%-28s %-4s %10s %10s %11s' case dir ours rsync ours/rsync)
    [ -z "$TLS" ] || header+=$(printf ' %10s %10s %9s' "ours TLS" "TLS/rsync" "TLS/ours")
    echo "$header"
    for kind in $CASES; do
        for direction in $DIRECTIONS; do
            # shellcheck disable=SC2086 # the times are a list
            ours=$(median ${TIMES[$rtt|$kind|$direction|ours]})
            # shellcheck disable=SC2086
            peer=$(median ${TIMES[$rtt|$kind|$direction|rsync]})
            row=$(awk -v t="$(case_title "$kind")" -v d="$direction" -v a="$ours" -v b="$peer" \
                'BEGIN { printf "%-28s %-4s %10.1f %10.1f %11.2f", t, d, a, b, a / b }')
            if [ -n "$TLS" ]; then
                # shellcheck disable=SC2086
                tls=$(median ${TIMES[$rtt|$kind|$direction|ours-tls]})
                row+=$(awk -v a="$tls" -v b="$peer" -v c="$ours" \
                    'BEGIN { printf " %10.1f %10.2f %9.2f", a, a / b, a / c }')
            fi
            echo "$row"
        done
    done
    echo
    echo "round trip $rtt ms: the serving side's CPU (ms) and the bytes on the link (KiB, client to server / back), medians"
    printf '%-28s %-4s %9s %9s %17s %17s\n' case dir "ours CPU" "rsync CPU" "ours KiB up/down" "rsync KiB up/down"
    for kind in $CASES; do
        for direction in $DIRECTIONS; do
            # shellcheck disable=SC2086 # the figures are lists
            printf '%-28s %-4s %9s %9s %17s %17s\n' "$(case_title "$kind")" "$direction" \
                "$(median ${CPUS[$rtt|$kind|$direction|ours]})" "$(median ${CPUS[$rtt|$kind|$direction|rsync]})" \
                "$(median ${OUTS[$rtt|$kind|$direction|ours]})/$(median ${INS[$rtt|$kind|$direction|ours]})" \
                "$(median ${OUTS[$rtt|$kind|$direction|rsync]})/$(median ${INS[$rtt|$kind|$direction|rsync]})"
        done
    done
done
