# Sourced by the scripts that build a library for MinGW-w64 from Debian's
# source package (build-librsync-mingw.sh, build-openssl-mingw.sh).
#
#   begin_mingw_build "$@"
#
# is how each starts, with $self (its own path) and $version set: it takes
# the arguments (PREFIX, or --version, which prints $version and ends),
# makes PREFIX and holds its lock for the rest of the script (builds on one
# machine may share PREFIX, as build-windows.sh keeps one build per
# machine: one builds, the others wait and then find it done), and sets
# prefix, toolchain and recipe. The recipe is part of what was built: a
# change to the script, to this file or to the toolchain file must not leave
# an older build in place.
#
#   unpack_debian_source TOOL PACKAGE VERSION WORK SOURCE_DIR
#
# fetches the source package PACKAGE=VERSION of $suite from $mirror (signed
# by $keyring) into WORK and unpacks it into SOURCE_DIR. It uses a private
# apt configuration (deb-src lines of its own, lists and cache in WORK), so
# the system's apt sources stay as they are; apt checks each file against the
# Sources index, whose hashes are signed in the suite's Release file.
#
# Debian's packaging brings its patches (for a library such as OpenSSL the
# security fixes of the point releases among them); dpkg-source checks
# every file against the .dsc and applies them. Some mirrors carry only the
# .dsc and the upstream tarball: the upstream source is then unpacked alone,
# checked once more against the .dsc's SHA-256, and TOOL says so on
# standard error. Any other failure ends the calling script.

unpack_debian_source() {
  local tool=$1 package=$2 version=$3 work=$4 source_dir=$5
  # Run as root, apt downloads as its own user (_apt), which must reach the
  # lists and the download folder.
  chmod 755 "$work"
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/download"
  if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
    chown _apt "$work/lists/partial" "$work/download"
  fi

  echo "deb-src [signed-by=$keyring] $mirror $suite main" >"$work/sources.list"
  local apt_options=(-q -o "Dir::Etc::SourceList=$work/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache")
  apt-get "${apt_options[@]}" update

  # Each file of the source package with the hash that the signed index
  # gives it.
  local uris
  uris=$(cd "$work/download" && apt-get "${apt_options[@]}" source --print-uris "$package=$version" |
    grep "^'" || true)
  if [ -z "$uris" ]; then
    echo "$tool: Debian's $suite has no source package $package $version;" \
      "set version in $self to the one it has" >&2
    exit 1
  fi
  local dsc= orig= signature= packaging= complete=1 uri name hash
  while read -r uri name _ hash; do
    uri=${uri#\'}
    uri=${uri%\'}
    case $name in
      *.dsc) dsc=$work/download/$name ;;
      *.orig.tar.*.asc) signature=$work/download/$name ;;
      *.orig.tar.*) orig=$work/download/$name ;;
      *.debian.tar.*) packaging=$work/download/$name ;;
      *) continue ;;
    esac
    if [ "$work/download/$name" = "$packaging" ] || [ "$work/download/$name" = "$signature" ]; then
      # dpkg-source wants the upstream signature beside the packaging.
      if ! /usr/lib/apt/apt-helper -q download-file "$uri" "$work/download/$name" "$hash"; then
        echo "$tool: note: $name cannot be had; building the upstream source" \
          "without Debian's patches of $version" >&2
        rm -f "$work/download/$name"
        complete=
      fi
    else
      /usr/lib/apt/apt-helper -q download-file "$uri" "$work/download/$name" "$hash"
    fi
  done <<<"$uris"
  if [ -z "$complete" ]; then
    packaging=
  fi
  if [ -z "$dsc" ] || [ -z "$orig" ]; then
    echo "$tool: the source package lacks its .dsc or upstream tarball" >&2
    exit 1
  fi

  if [ -n "$packaging" ]; then
    dpkg-source --no-copy -x "$dsc" "$source_dir"
  else
    local expected actual
    expected=$(awk -v name="$(basename "$orig")" '
      /^Checksums-Sha256:/ { section = 1; next }
      /^[^ ]/ { section = 0 }
      section && $3 == name { print $1 }' "$dsc")
    actual=$(sha256sum "$orig" | cut -d' ' -f1)
    if [ -z "$expected" ] || [ "$expected" != "$actual" ]; then
      echo "$tool: $(basename "$orig") does not match the SHA-256 in $(basename "$dsc")" >&2
      exit 1
    fi
    mkdir "$source_dir"
    tar -xf "$orig" -C "$source_dir" --strip-components=1
  fi
}

begin_mingw_build() {
  if [ $# -ne 1 ] || [ -z "$1" ]; then
    echo "usage: $self PREFIX | --version" >&2
    exit 2
  fi
  if [ "$1" = --version ]; then
    echo "$version"
    exit 0
  fi
  mkdir -p "$1"
  prefix=$(cd "$1" && pwd)
  exec 9>"$prefix/.lock"
  flock 9
  toolchain=$(dirname "$self")/../cmake/mingw-w64-x86_64.cmake
  recipe=$(cat "$self" "$(dirname "$self")/lib/debian-source.sh" "$toolchain" | sha256sum |
    cut -d' ' -f1)
}
