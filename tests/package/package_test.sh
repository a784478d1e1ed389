#!/usr/bin/env bash
# The Debian package as an operator gets it: made by CPack from the build this test sits in
# (or the .deb given as the third argument, such as scripts/package's), unpacked with
# dpkg-deb -x into a throwaway root (the machine is not changed), then its files, its
# control data, its service unit and manual page checked, and the unpacked program run from
# that root on a free port of 127.0.0.1 until it serves the sample programs and stops.
# Usage: package_test.sh BUILD_DIR SOURCE_DIR [DEB]
set -uo pipefail
build=$1
source=$2
deb=${3:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/porvane-package-XXXXXX")
gateway=
cleanup() {
  if [[ -n $gateway ]] && kill -0 "$gateway" 2>/dev/null; then
    kill -KILL "$gateway" 2>/dev/null
    wait "$gateway" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
check() { # check <description> <command...>: fails the test when the command fails
  local what=$1
  shift
  "$@" || fail "$what"
}

# --- the package ------------------------------------------------------------------------
# dpkg-shlibdeps (dpkg-dev) computes the package's dependencies.
"$source/scripts/deps" dpkg-dev >&2 || { echo "FAIL: scripts/deps dpkg-dev" >&2; exit 1; }
if [[ -z $deb ]]; then
  if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    echo "FAIL: cpack did not make the package" >&2
    exit 1
  fi
  deb=$(echo "$work"/cpack/porvane_*.deb)
fi
[[ -f $deb ]] || { echo "FAIL: no package at $deb" >&2; exit 1; }
echo "package: $deb"

field() { dpkg-deb -f "$deb" "$1"; }
version=$(field Version)
check "Package is porvane" test "$(field Package)" = porvane
check "Maintainer is the Porvane team" test "$(field Maintainer)" = "Porvane team"
check "a version" test -n "$version"
depends=$(field Depends)
# computed by dpkg-shlibdeps (libc6, libstdc++6) plus adduser for postinst
for dependency in libc6 libstdc++6 adduser; do
  [[ ", $depends," == *", $dependency "* || ", $depends," == *", $dependency,"* ]] ||
    fail "Depends names $dependency: $depends"
done

root=$work/root
dpkg-deb -x "$deb" "$root" || { echo "FAIL: dpkg-deb -x" >&2; exit 1; }
dpkg-deb -e "$deb" "$work/control" || { echo "FAIL: dpkg-deb -e" >&2; exit 1; }

# --- the files ---------------------------------------------------------------------------
# kind: x an executable file, f a file, l a symbolic link
while read -r kind path; do
  case $kind in
    x) [[ -f $root$path && -x $root$path ]] || fail "executable $path" ;;
    f) [[ -f $root$path ]] || fail "file $path" ;;
    l) [[ -L $root$path ]] || fail "symbolic link $path" ;;
  esac
done <<'FILES'
x /opt/porvane/porvane
f /opt/porvane/porvane-window.so
f /opt/porvane/porvane.ini
x /opt/porvane/examples/echo_single
x /opt/porvane/examples/echo_standing
x /opt/porvane/examples/echo_standing.py
l /usr/bin/porvane
f /usr/include/porvane/porvane_app.h
f /usr/lib/python3/dist-packages/porvane_app.py
f /usr/share/doc/porvane/README.md
f /usr/share/doc/porvane/copyright
f /usr/share/doc/porvane/docs/operations.md
f /usr/share/doc/porvane/docs/applications.md
f /usr/share/doc/porvane/docs/architecture.md
f /usr/share/doc/porvane/docs/decisions.md
f /usr/share/man/man1/porvane.1.gz
f /lib/systemd/system/porvane.service
FILES
libraries=("$root"/usr/lib/*/libporvane_sdk.a)
[[ -f ${libraries[0]} ]] || fail "the static library under /usr/lib/<dir>/"
check "/usr/bin/porvane leads to /opt/porvane/porvane" \
  test "$(readlink -f "$root/usr/bin/porvane")" = "$root/opt/porvane/porvane"

# Every application of the packaged INI names a program that the package holds.
ini=$root/opt/porvane/porvane.ini
apps=$(grep -ci '^\[app_' "$ini")
check "the packaged INI configures the three samples" test "$apps" -eq 3
while IFS= read -r program; do
  [[ -x $root/opt/porvane/$program ]] || fail "the INI's Path=$program is no executable of the package"
done < <(sed -n 's/^[Pp]ath=\(.*\)$/\1/p' "$ini" | tr -d '\r')

# A program writer's build against the installed header and library: the single-shot
# sample, built from its source, echoes its arguments.
if command -v g++ >/dev/null; then
  if g++ -std=c++20 -I"$root/usr/include/porvane" "$source/examples/apps/echo_single.cpp" \
    "${libraries[0]}" -o "$work/echo_built" 2>"$work/gxx.log"; then
    check "a program built on the installed library runs" \
      test "$("$work/echo_built" x=1 | tr -d '\r')" = "x=1"
  else
    cat "$work/gxx.log" >&2
    fail "building a program on the installed header and library"
  fi
fi

# --- control data ------------------------------------------------------------------------
check "the INI file is the one conffile" \
  test "$(cat "$work/control/conffiles" 2>/dev/null)" = /opt/porvane/porvane.ini
for script in postinst prerm postrm; do
  [[ -x $work/control/$script ]] || fail "control script $script is executable"
  sh -n "$work/control/$script" || fail "control script $script parses"
done

# --- the service unit --------------------------------------------------------------------
unit=$root/lib/systemd/system/porvane.service
while IFS= read -r line; do
  grep -qxF "$line" "$unit" || fail "the unit has '$line'"
done <<'UNIT'
ExecStart=/opt/porvane/porvane --no-window
Restart=on-failure
User=porvane
Group=porvane
LimitNOFILE=8192
NoNewPrivileges=yes
ProtectSystem=strict
ReadWritePaths=/var/log/porvane
ProtectHome=yes
PrivateTmp=yes
UNIT
# The service may write only its log folder: the INI's LogPath, resolved from the program
# folder, must land there.
log_path=$(sed -n 's/^LogPath=\(.*\)$/\1/p' "$ini" | tr -d '\r')
check "LogPath ($log_path) resolves to /var/log/porvane" \
  test "$(realpath -m "/opt/porvane/$log_path")" = /var/log/porvane
if command -v systemd-analyze >/dev/null; then
  # Verified on the host's units, with the program's path moved into the root; verify
  # warns about a bad or unknown setting without failing, so any output fails.
  sed "s|/opt/porvane/porvane|$root/opt/porvane/porvane|" "$unit" >"$work/porvane.service"
  if ! systemd-analyze verify --man=no "$work/porvane.service" >"$work/verify.log" 2>&1 ||
    [[ -s $work/verify.log ]]; then
    cat "$work/verify.log" >&2
    fail "systemd-analyze verify"
  fi
else
  echo "skipped: systemd-analyze verify (not installed)"
fi

# --- the manual page ---------------------------------------------------------------------
page=$root/usr/share/man/man1/porvane.1.gz
if command -v groff >/dev/null; then
  warnings=$(zcat "$page" | groff -man -Tutf8 -ww -z 2>&1)
  [[ -z $warnings ]] || fail "groff warns about the manual page: $warnings"
  text=$(zcat "$page" | groff -man -Tutf8 -P-cbou 2>/dev/null)
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "INI FILE" SIGNALS FILES "EXIT STATUS" \
    "SEE ALSO"; do
    grep -qx "$section" <<<"$text" || fail "the manual page has the section $section"
  done
else
  echo "skipped: rendering the manual page (groff not installed)"
fi
# Every key of the operations guide's table is explained in the page.
while IFS= read -r key; do
  zcat "$page" | grep -q "^\.BR $key " || fail "the manual page explains the key $key"
done < <(sed -n 's/^| `\(Settings\|app_<name>\)` | `\([A-Za-z]*\)` |.*/\2/p' \
  "$source/docs/operations.md" | sort -u)

# --- the installed program's options -----------------------------------------------------
program=$root/usr/bin/porvane
run() { # run <args...>: exit code in $code, output in $work/out and $work/err
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 10 "$program" "$@" \
    >"$work/out" 2>"$work/err"
  code=$?
}
run --help
check "--help exits 0" test "$code" -eq 0
check "--help shows the usage" grep -q '^Usage: porvane \[--no-window\] \[INI\]$' "$work/out"
check "--help names the INI beside the program, through the link" \
  grep -qxF "  $root/opt/porvane/porvane.ini" "$work/out"
run --version
check "--version exits 0" test "$code" -eq 0
check "--version is the package's version" test "$(cat "$work/out")" = "porvane $version"
run --no-window --bogus
check "an unknown option exits 2" test "$code" -eq 2
check "an unknown option is named on standard error" \
  test "$(head -n1 "$work/err")" = "porvane: unknown option '--bogus'"
check "nothing on standard output for an unknown option" test ! -s "$work/out"

# --- the installed program serves --------------------------------------------------------
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# A copy of the packaged INI named "-t.ini", given after "--": on 127.0.0.1 and a free port.
sed -e "s/^Port=.*/Port=$port/" -e 's/^\[Settings\]$/[Settings]\nBindAddress=127.0.0.1/' \
  "$ini" >"$root/opt/porvane/-t.ini"
account=pkgtest$$
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
  PYTHONPATH="$root/usr/lib/python3/dist-packages" \
  "$program" --no-window -- -t.ini >"$work/gw.out" 2>"$work/gw.err" &
gateway=$!
for _ in $(seq 100); do
  grep -q "listening" "$work/gw.out" 2>/dev/null && break
  kill -0 "$gateway" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q "listening" "$work/gw.out"; then
  cat "$work/gw.out" "$work/gw.err" >&2
  fail "the gateway did not start"
else
  check "the gateway read -t.ini" grep -qF "Configuration: $root/opt/porvane/-t.ini" "$work/gw.out"
  # The window lives in its own module: a gateway without one does not load Qt.
  check "no Qt library in a gateway without a window" \
    bash -c "! grep -q libQt6 /proc/$gateway/maps"
  base=http://127.0.0.1:$port
  # path, expected part of the body
  while read -r path expected; do
    body=$(curl -sS --max-time 10 "$base$path" 2>&1)
    [[ $body == *"$expected"* ]] || fail "GET $path answers with $expected: $body"
  done <<REQUESTS
/echo?a=1&b=two a=1|b=two|
/secho?db=$account&a=2 a=2
/pyecho?db=$account&a=3 a=3
REQUESTS
  kill -TERM "$gateway"
  for _ in $(seq 200); do
    kill -0 "$gateway" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$gateway" 2>/dev/null; then
    fail "the gateway did not stop within 20 s of SIGTERM"
  else
    wait "$gateway"
    code=$?
    gateway=
    check "the gateway exits 0 on SIGTERM" test "$code" -eq 0
  fi
  logs=("$root"/var/log/porvane/*.txt)
  [[ -f ${logs[0]} ]] || fail "the log is written under the root's /var/log/porvane/"
  # The standing samples end with the gateway and leave no block behind.
  samples_running() { grep -lsaF "$root/opt/porvane/examples/" /proc/[0-9]*/cmdline; }
  for _ in $(seq 30); do
    samples_running >/dev/null || break
    sleep 0.1
  done
  samples_running && fail "sample programs still run after the stop"
  compgen -G "/dev/shm/${account}_*" >/dev/null && fail "transport blocks left in /dev/shm"
fi

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package test passed"
