#!/usr/bin/env bash
# The Debian package as scripts/package.sh makes it: a Release build of the
# four programs in a folder of its own, packed by cpack. Checks what the
# package holds and what its unit and cron example name, unpacks it and runs
# the unpacked programs, starts the server as the unit does on the unpacked
# sample settings, and renders every man page.
#
#   package_check.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$1
work=$2
status=0
fail() {
  echo "FAIL: $*" >&2
  status=1
}

for tool in cpack dpkg-deb dpkg-shlibdeps groff man python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

version=$(sed -n 's/^project(Tandrel VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
[ -n "$version" ] || { echo "no version in CMakeLists.txt" >&2; exit 1; }

build=$work/build
cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX=/usr -DTANDREL_TESTS=OFF -DTANDREL_BENCH=OFF >/dev/null
cmake --build "$build" >/dev/null
rm -f "$build"/tandrel_*.deb
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log" >&2; exit 1; }
deb=$build/tandrel_${version}_amd64.deb
[ -f "$deb" ] || { ls "$build" >&2; echo "no $deb" >&2; exit 1; }

# Every file, with its mode: nothing missing, nothing else.
expected="-rw-r----- ./etc/tandrel/client.ini
-rw-r----- ./etc/tandrel/server.ini
-rwxr-xr-x ./usr/bin/TandrelClient
-rwxr-xr-x ./usr/bin/TandrelServer
-rwxr-xr-x ./usr/bin/scriptconv
-rwxr-xr-x ./usr/bin/tildestrip
-rw-r--r-- ./usr/lib/systemd/system/tandrel-server.service
-rw-r--r-- ./usr/share/doc/tandrel/copyright
-rw-r--r-- ./usr/share/doc/tandrel/examples/client.ini
-rw-r--r-- ./usr/share/doc/tandrel/examples/server.ini
-rw-r--r-- ./usr/share/doc/tandrel/examples/tandrel-client
-rw-r--r-- ./usr/share/man/man1/TandrelClient.1.gz
-rw-r--r-- ./usr/share/man/man1/TandrelServer.1.gz
-rw-r--r-- ./usr/share/man/man1/scriptconv.1.gz
-rw-r--r-- ./usr/share/man/man1/tildestrip.1.gz"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $6}' | sort)
if [ "$files" != "$(sort <<<"$expected")" ]; then
  fail "the package's files differ:"
  diff <(sort <<<"$expected") <(echo "$files") >&2 || true
fi
# Every file, every owner root: dpkg-statoverride gives the settings their group.
dpkg-deb -c "$deb" | awk '$2 != "root/root" {print "FAIL: not owned by root: " $6; bad=1} END {exit bad}' >&2 ||
  status=1

# Fields, and the settings files kept across upgrades.
for field in "Package tandrel" "Version $version" "Architecture amd64" "Section net"; do
  [ "$(dpkg-deb -f "$deb" "${field%% *}")" = "${field#* }" ] || fail "field ${field%% *}: $(dpkg-deb -f "$deb" "${field%% *}")"
done
depends=$(dpkg-deb -f "$deb" Depends)
for needed in passwd libc6 libssl3 librsync2 libqt6widgets6; do
  grep -q "\(^\|, \)$needed\( \|,\|$\)" <<<"$depends" || fail "Depends lacks $needed: $depends"
done
control=$work/control
rm -rf "$control"
dpkg-deb -e "$deb" "$control"
[ "$(cat "$control/conffiles")" = $'/etc/tandrel/server.ini\n/etc/tandrel/client.ini' ] ||
  fail "conffiles: $(cat "$control/conffiles")"
for script in postinst prerm postrm; do
  [ -x "$control/$script" ] || fail "$script is missing or not executable"
  sh -n "$control/$script" || fail "$script is no shell script"
done
# The operator starts the service: nothing in the scripts does.
if grep -E 'systemctl +(enable|start)|deb-systemd-helper +enable' "$control/postinst"; then
  fail "postinst enables or starts the service"
fi

root=$work/root
rm -rf "$root"
dpkg-deb -x "$deb" "$root"

# What the unit and the cron example run must be what the package installs.
unit=$root/usr/lib/systemd/system/tandrel-server.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
read -r -a words <<<"$exec_start"
[ -x "$root${words[0]}" ] || fail "the unit's program ${words[0]} is not in the package"
ini=
for word in "${words[@]}"; do
  case $word in -ini=*) ini=${word#-ini=} ;; esac
done
[ -n "$ini" ] && [ -f "$root$ini" ] || fail "the unit's settings file '$ini' is not in the package"
# The job's line is the one that begins with its time fields.
cron_job=$(grep -E '^[0-9*@]' "$root/usr/share/doc/tandrel/examples/tandrel-client" || true)
for path in /usr/bin/TandrelClient /etc/tandrel/client.ini; do
  grep -qF " $path" <<<"$cron_job" || fail "the cron job does not name $path: $cron_job"
  [ -e "$root$path" ] || fail "$path of the cron job is not in the package"
done

# The unpacked programs run: no display, as under a service manager.
run() { env -u DISPLAY -u WAYLAND_DISPLAY "$@"; }
for program in TandrelServer TandrelClient; do
  out=$(run "$root/usr/bin/$program" --version -console </dev/null) || fail "$program --version: status $?"
  [ "$out" = "$program $version" ] || fail "$program --version printed '$out'"
done
printf '[PUT]\nLocalFiles=a\nLocalFiles=b\nLocalDir=/x\n' >"$work/old.ini"
rm -f "$work/new.ini"
run "$root/usr/bin/scriptconv" "$work/old.ini" "$work/new.ini" || fail "scriptconv: status $?"
[ "$(cat "$work/new.ini" 2>/dev/null)" = $'[PUT]\nLocalFiles=a;b\nLocalDir=/x' ] ||
  fail "scriptconv wrote '$(cat "$work/new.ini" 2>/dev/null)'"
out=$(printf 'keep\n~drop\nkeep too\n' | run "$root/usr/bin/tildestrip") || fail "tildestrip: status $?"
[ "$out" = $'keep\nkeep too' ] || fail "tildestrip printed '$out'"

# The unit's command on the sample settings as installed, with only the
# folder it serves and its port made the test's: the sample loads, serves
# nobody until the operator writes a Pwd line, and stops on SIGTERM with
# status 0.
served=$work/served
rm -rf "$served" "$work/server.ini" "$work/server.out"
mkdir -p "$served"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed -e "s#^StartDir=.*#StartDir=$served#" -e "s#^Port=.*#Port=$port#" \
  -e "s#^Log=.*#Log=$work/server.log#" "$root$ini" >"$work/server.ini" 2>/dev/null || true
server_args=()
for word in "${words[@]:1}"; do
  case $word in -ini=*) server_args+=("-ini=$work/server.ini") ;; *) server_args+=("$word") ;; esac
done
env -u DISPLAY -u WAYLAND_DISPLAY "$root${words[0]}" "${server_args[@]}" </dev/null >"$work/server.out" 2>&1 &
server=$!
for _ in $(seq 100); do
  grep -q "^Server started on port $port\$" "$work/server.out" && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if grep -q "^Server started on port $port\$" "$work/server.out"; then
  reply=$(python3 - "$port" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
f = s.makefile("rb")
lines = [f.readline().decode().rstrip("\r\n")]
for command in (b"USER op\r\n", b"PASS op\r\n"):
    s.sendall(command)
    lines.append(f.readline().decode().rstrip("\r\n"))
print("\n".join(lines))
PY
  ) || fail "no FTP conversation with the sample server"
  [ "$(sed -n 1p <<<"$reply")" = "220 Tandrel server" ] || fail "greeting: $reply"
  [[ "$(sed -n 3p <<<"$reply")" == 530* ]] || fail "the sample's account logged in: $reply"
else
  fail "the server did not start on the sample settings"
fi
grep -qx "No Pwd line for user 'op': this account cannot log in" "$work/server.out" ||
  fail "the server did not say that the sample's account cannot log in"
kill -TERM "$server" 2>/dev/null || true
for _ in $(seq 100); do
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$server" 2>/dev/null; then
  fail "the server did not end within 10 s of SIGTERM"
  kill -KILL "$server"
fi
server_status=0
wait "$server" || server_status=$?
[ "$server_status" = 0 ] || fail "the server ended with status $server_status on SIGTERM"
if [ "$status" != 0 ]; then
  cat "$work/server.out" >&2
fi

# Each man page renders without a warning, as man shows it, and names every
# switch its program's --help names.
for page in TandrelServer TandrelClient scriptconv tildestrip; do
  file=$root/usr/share/man/man1/$page.1.gz
  warnings=$(zcat "$file" | groff -man -Tutf8 -ww -z 2>&1)
  [ -z "$warnings" ] || fail "$page.1: $warnings"
  text=$(MANWIDTH=80 MAN_KEEP_FORMATTING= man -l -P cat "$file" 2>&1) || fail "man -l $page.1.gz: $text"
  upper=$(tr '[:lower:]' '[:upper:]' <<<"$page")
  [[ "$(head -n 1 <<<"$text")" == "$upper(1)"*"$upper(1)" ]] || fail "$page.1 heading: $(head -n 1 <<<"$text")"
  for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" EXAMPLES "SEE ALSO"; do
    grep -qx "$section" <<<"$text" || fail "$page.1 has no $section section"
  done
  case $page in
    Tandrel*)
      for section in OPTIONS FILES; do
        grep -qx "$section" <<<"$text" || fail "$page.1 has no $section section"
      done
      # The items of OPTIONS: the first word of each line indented as an item's tag.
      tags=$(zcat "$file" | MANWIDTH=80 groff -man -Tascii -P-cbou 2>/dev/null |
        sed -n '/^OPTIONS$/,/^[A-Z][A-Z ]*$/p' | sed -n 's/^       \([^ ].*\)/\1/p' |
        tr ',' ' ' | awk '{print $1}')
      help=$(run "$root/usr/bin/$page" --help -console </dev/null)
      for switch in $(sed -n 's/^  \(-[^ ]*\).*/\1/p' <<<"$help" | tr -d ','); do
        grep -qxF -- "$switch" <<<"$tags" || fail "$page.1 has no OPTIONS item for $switch of --help"
      done
      ;;
  esac
done

exit "$status"
