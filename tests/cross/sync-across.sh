#!/usr/bin/env bash
# A sync across the two systems: the Linux TandrelClient against
# TandrelServer.exe under Wine, and TandrelClient.exe under Wine against the
# Linux TandrelServer. In each direction files move both ways on the first
# run ("OK TRANSM"), the second run finds them equal ("OK EQUAL"), and the
# copies on both sides are byte for byte the same.
#
# With "tls" every connection is TLS: each server requires it
# (TlsRequired=Yes), each client asks for it (Tls=Yes) and verifies the
# server's certificate against the test's own CA. Then curl --ssl-reqd
# fetches and sends a file through TandrelServer.exe too, OpenSSL's own
# client finds only forward-secret suites with authenticated encryption
# taken under TLS 1.2 there, and each client, given a CA that did not sign
# the server's certificate, fails the connect before its server has heard a
# password.
#
#   sync-across.sh LINUX_BIN WINDOWS_BIN [tls]
set -euo pipefail

linux_bin=$1
windows_bin=$2
tls=${3:-}
wine_run="$(cd "$(dirname "$0")/.." && pwd)/support/wine-run.sh"

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill -9 "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "sync-across: $*" >&2; exit 1; }

free_port() {
  local port=$((20000 + RANDOM % 20000))
  while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
  echo "$port"
}

# A Linux path as a Windows program under Wine names it (drive Z: is /).
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
# A path as the program of a side names it: $1 "windows" or "linux".
side_path() { if [ "$1" = windows ]; then windows_path "$2"; else printf '%s' "$2"; fi; }

# The test's own CA, a server certificate it signed for 127.0.0.1, and a
# second CA that signed nothing.
certs=$work/certs
if [ "$tls" = tls ]; then
  mkdir -p "$certs"
  make_ca() {
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" \
      -out "$1" -days 2 -subj "/CN=$2" -addext basicConstraints=critical,CA:TRUE \
      -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  }
  make_ca "$certs/ca.pem" "Tandrel test CA"
  make_ca "$certs/other-ca.pem" "Another CA"
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n' \
    > "$certs/server.ext"
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$certs/server.key" \
    -out "$certs/server.csr" -subj /CN=localhost 2>/dev/null
  openssl x509 -req -in "$certs/server.csr" -CA "$certs/ca.pem" -CAkey "$certs/ca.pem.key" \
    -CAcreateserial -out "$certs/server.pem" -days 2 -extfile "$certs/server.ext" 2>/dev/null
fi

# What a server's [TCP] section and a script's [SERVER] section add for
# TLS, each line with its end (after a dot that keeps the last line end
# through $(...)); $1: the side ("windows" or "linux") whose program reads
# them.
server_tls() {
  if [ "$tls" = tls ]; then
    printf 'TlsCertificate=%s\nTlsKey=%s\nTlsRequired=Yes\n' \
      "$(side_path "$1" "$certs/server.pem")" "$(side_path "$1" "$certs/server.key")"
  fi
  printf .
}
client_tls() {
  if [ "$tls" = tls ]; then
    printf 'Tls=Yes\nTlsCaFile=%s\n' "$(side_path "$1" "$certs/${2:-ca.pem}")"
  fi
  printf .
}

# $1: server program (a path), $2: how to start it, $3: the folder served
# as the program sees it, $4: how paths are written in its settings, $5:
# the side whose program it is.
start_server() {
  local dir=$1 port=$2 served=$3 log=$4 system=$5 tcp_tls
  shift 5
  tcp_tls=$(server_tls "$system")
  tcp_tls=${tcp_tls%.}
  printf '[TandrelServer]\nVersion=Quillon 4.1\n[TCP]\nPort=%s\nStartDir=%s\nWelcome=Across\nLog=%s\n%s[USER]\nUser=op\nPwd=secret\n' \
    "$port" "$served" "$log" "$tcp_tls" > "$dir/TandrelServer.INI"
  "$@" > "$dir/out.txt" 2>&1 &
  server_pid=$!
  for _ in $(seq 300); do
    if grep -q "Server started on port $port" "$dir/out.txt" 2>/dev/null; then return 0; fi
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$dir/out.txt" >&2
  fail "the server did not start on port $port"
}

stop_server() {
  kill -9 "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

# $6: the side whose program reads the script, $7: its CA file when not
# the one that signed the server's certificate.
write_script() {
  local file=$1 port=$2 log=$3 in=$4 out=$5 system=$6 ca=${7:-} server_tls
  server_tls=$(client_tls "$system" "$ca")
  server_tls=${server_tls%.}
  printf '[TandrelClient]\nVersion=Quillon 4.1\n[SERVER]\nLabel=Across\nAddress=127.0.0.1\nPort=%s\nUser=op\nPwd=secret\nLog=%s\n%s[GET]\nRemoteFiles=from-server.txt;big.bin\nLocalDir=%s\nRemoteDir=\n[PUT]\nLocalFiles=*.dat\nLocalDir=%s\nRemoteDir=incoming\n' \
    "$port" "$log" "$server_tls" "$in" "$out" > "$file"
}

# A client given a CA that did not sign the server's certificate: the run
# fails to connect, says why, and the server never heard a password (its
# trace shows each command it received as "R: <command>").
# $1: the client's folder, $2: the server's, $3: how to run the client.
# The server has served the sync runs before: only what its trace gained
# during this run counts.
check_wrong_ca() {
  local client=$1 server=$2
  shift 2
  local status=0 auth_before pass_before
  auth_before=$(grep -c "R: AUTH TLS" "$server/out.txt" || true)
  pass_before=$(grep -c "R: PASS" "$server/out.txt" || true)
  (cd "$client" && "$@" < /dev/null > wrong-ca.out 2>&1) || status=$?
  [ "$status" = 4 ] || { cat "$client/wrong-ca.out" >&2; fail "$client: a wrong CA ended with status $status, 4 expected"; }
  grep -q "TLS: certificate verify failed: unable to get local issuer certificate" \
    "$client/wrong-ca.out" ||
    { cat "$client/wrong-ca.out" >&2; fail "$client: a wrong CA did not say why it failed"; }
  # The trace is written as commands come; give the server a moment for
  # the line of the AUTH TLS it was sent.
  for _ in $(seq 50); do
    [ "$(grep -c "R: AUTH TLS" "$server/out.txt" || true)" -gt "$auth_before" ] && break
    sleep 0.1
  done
  [ "$(grep -c "R: AUTH TLS" "$server/out.txt" || true)" -gt "$auth_before" ] ||
    fail "$server: the wrong-CA run sent no AUTH TLS"
  [ "$(grep -c "R: PASS" "$server/out.txt" || true)" = "$pass_before" ] ||
    fail "$server: a password came in spite of a wrong CA"
}

fill() {
  local side=$1
  mkdir -p "$side/served/incoming" "$side/client/in" "$side/client/out"
  printf 'made on the server\r\nsecond line\n' > "$side/served/from-server.txt"
  head -c 3000000 /dev/urandom > "$side/served/big.bin"
  printf 'made on the client\n' > "$side/client/out/a.dat"
  head -c 100000 /dev/urandom > "$side/client/out/b.dat"
}

check_copies() {
  local side=$1
  cmp "$side/served/from-server.txt" "$side/client/in/from-server.txt" || fail "$side: GET text differs"
  cmp "$side/served/big.bin" "$side/client/in/big.bin" || fail "$side: GET binary differs"
  cmp "$side/client/out/a.dat" "$side/served/incoming/a.dat" || fail "$side: PUT a.dat differs"
  cmp "$side/client/out/b.dat" "$side/served/incoming/b.dat" || fail "$side: PUT b.dat differs"
}

# $1: the run's log file, $2: the outcome every file must have.
check_log() {
  local log=$1 outcome=$2
  local count
  count=$(grep -c "^$outcome: " "$log" || true)
  [ "$count" = 4 ] || { cat "$log" >&2; fail "$log: $count files $outcome, 4 expected"; }
  grep -q "^GET Files: 2 OK" "$log" || { cat "$log" >&2; fail "$log: no GET summary"; }
  grep -q "^PUT Files: 2 OK" "$log" || { cat "$log" >&2; fail "$log: no PUT summary"; }
}

# --- Linux client, Windows server --------------------------------------
side=$work/to-windows
fill "$side"
mkdir -p "$side/server"
cp "$windows_bin/TandrelServer.exe" "$side/server/"
cp "$linux_bin/TandrelClient" "$side/client/"
port=$(free_port)
start_server "$side/server" "$port" "$(windows_path "$side/served")" \
  "$(windows_path "$side/server/server.log")" windows \
  "$wine_run" "$side/server/TandrelServer.exe" -console -start
for run in 1 2; do
  write_script "$side/client/TandrelClient.INI" "$port" "$side/client/run$run.log" \
    "$side/client/in" "$side/client/out" linux
  (cd "$side/client" && ./TandrelClient -silent < /dev/null > "run$run.out" 2>&1) ||
    { cat "$side/client/run$run.out" >&2; fail "Linux client against Windows server: run $run failed"; }
done
if [ "$tls" = tls ]; then
  # A stock client that demands TLS, and resumes the command connection's
  # session on its data connections as the server requires.
  curl_tls=(curl -sS --max-time 60 --ssl-reqd --cacert "$certs/ca.pem" -u op:secret)
  "${curl_tls[@]}" -o "$side/curl-got.txt" "ftp://127.0.0.1:$port/from-server.txt" ||
    fail "curl --ssl-reqd could not fetch from TandrelServer.exe"
  cmp "$side/served/from-server.txt" "$side/curl-got.txt" || fail "curl's fetched copy differs"
  head -c 200000 /dev/urandom > "$side/curl-sent.bin"
  "${curl_tls[@]}" -T "$side/curl-sent.bin" "ftp://127.0.0.1:$port/incoming/curl-sent.bin" ||
    fail "curl --ssl-reqd could not send to TandrelServer.exe"
  cmp "$side/curl-sent.bin" "$side/served/incoming/curl-sent.bin" || fail "curl's sent copy differs"
  echo "sync-across: curl --ssl-reqd -> TandrelServer.exe: a file fetched and one sent"
  # TLS 1.2 only with ephemeral keys and authenticated encryption, TLS 1.3
  # as it comes, asked of OpenSSL's own client one suite at a time (the
  # server's key is an EC key: its ECDSA suites).
  while read -r version suite taken; do
    cipher=()
    if [ "$suite" != - ]; then cipher=(-cipher "$suite"); fi
    status=0
    timeout 60 openssl s_client -connect "127.0.0.1:$port" -starttls ftp "$version" "${cipher[@]}" \
      < /dev/null > "$side/s_client.out" 2>&1 || status=$?
    if [ "$taken" = yes ]; then
      [ "$status" = 0 ] || { cat "$side/s_client.out" >&2; fail "$version $suite was refused"; }
      if [ "$suite" != - ]; then
        grep -q "Cipher is $suite" "$side/s_client.out" ||
          { cat "$side/s_client.out" >&2; fail "$version $suite: another suite was agreed"; }
      fi
    else
      [ "$status" != 0 ] || { cat "$side/s_client.out" >&2; fail "$version $suite was taken"; }
    fi
  done <<'SUITES'
-tls1_2 ECDHE-ECDSA-AES128-GCM-SHA256 yes
-tls1_2 ECDHE-ECDSA-AES256-GCM-SHA384 yes
-tls1_2 ECDHE-ECDSA-CHACHA20-POLY1305 yes
-tls1_2 ECDHE-ECDSA-AES128-SHA no
-tls1_2 ECDHE-ECDSA-AES256-SHA384 no
-tls1_3 - yes
SUITES
  echo "sync-across: openssl s_client -> TandrelServer.exe: only forward-secret AEAD suites under TLS 1.2"
  write_script "$side/client/TandrelClient.INI" "$port" "$side/client/wrong-ca.log" \
    "$side/client/in" "$side/client/out" linux other-ca.pem
  check_wrong_ca "$side/client" "$side/server" ./TandrelClient -silent
  echo "sync-across: Linux TandrelClient with a wrong CA -> TandrelServer.exe: refused before the password"
fi
stop_server
check_log "$side/client/run1.log" "OK TRANSM"
check_log "$side/client/run2.log" "OK EQUAL"
check_copies "$side"
echo "sync-across: Linux TandrelClient -> TandrelServer.exe: 4 files moved, then 4 equal"

# --- Windows client, Linux server --------------------------------------
side=$work/to-linux
fill "$side"
mkdir -p "$side/server"
cp "$linux_bin/TandrelServer" "$side/server/"
cp "$windows_bin/TandrelClient.exe" "$side/client/"
port=$(free_port)
start_server "$side/server" "$port" "$side/served" "$side/server/server.log" linux \
  env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$side/server" "$side/server/TandrelServer" -start
for run in 1 2; do
  write_script "$side/client/TandrelClient.INI" "$port" "$(windows_path "$side/client/run$run.log")" \
    "$(windows_path "$side/client/in")" "$(windows_path "$side/client/out")" windows
  (cd "$side/client" && "$wine_run" ./TandrelClient.exe -console -silent < /dev/null > "run$run.out" 2>&1) ||
    { cat "$side/client/run$run.out" >&2; fail "Windows client against Linux server: run $run failed"; }
done
if [ "$tls" = tls ]; then
  write_script "$side/client/TandrelClient.INI" "$port" "$(windows_path "$side/client/wrong-ca.log")" \
    "$(windows_path "$side/client/in")" "$(windows_path "$side/client/out")" windows other-ca.pem
  check_wrong_ca "$side/client" "$side/server" "$wine_run" ./TandrelClient.exe -console -silent
  echo "sync-across: TandrelClient.exe with a wrong CA -> Linux TandrelServer: refused before the password"
fi
stop_server
check_log "$side/client/run1.log" "OK TRANSM"
check_log "$side/client/run2.log" "OK EQUAL"
check_copies "$side"
echo "sync-across: TandrelClient.exe -> Linux TandrelServer: 4 files moved, then 4 equal"
