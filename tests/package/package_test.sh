#!/usr/bin/env bash
# The Debian package end to end: scripts/package builds it, the three validators pass it, apt
# installs it, the installed program prints its version, the systemd user unit's command serves
# the page on its fixed port (with another free port put in) and answers a bridge call with the
# restic the package carries (PATH names no restic), --serve-url finds it and --quit ends it;
# then the package is purged and nothing it installed may be left.
# Usage: package_test.sh SOURCE_DIR PROBE
set -euo pipefail
src=$1
probe=$2
export DEBIAN_FRONTEND=noninteractive
say() { echo "package test: $*"; }
die() { echo "package test: FAILED: $*" >&2; exit 1; }

if dpkg-query -W -f='${Status}' quorvel 2>/dev/null | grep -q "ok installed"; then
  die "quorvel is installed on this machine already; remove it (apt-get purge quorvel) to run this test"
fi

work=$(mktemp -d /tmp/qv-package-XXXXXX)
serve_pid=""
cleanup() {
  if [ -n "$serve_pid" ] && kill -0 "$serve_pid" 2>/dev/null; then kill -9 "$serve_pid" 2>/dev/null || true; fi
  if dpkg-query -W -f='${Status}' quorvel 2>/dev/null | grep -q "installed"; then
    apt-get purge -y -qq quorvel >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

start=$(date +%s)
deb=$("$src/scripts/package" | tail -n 1)
say "built $(basename "$deb") in $(( $(date +%s) - start )) s"
[ -f "$deb" ] || die "scripts/package made no package"

# The validators: no errors, and no warnings that the package's overrides do not explain.
mkdir -p "$work/unpacked"
dpkg-deb -x "$deb" "$work/unpacked"
desktop-file-validate "$work/unpacked/usr/share/applications/app.quorvel.Quorvel.desktop" || die "desktop-file-validate"
appstreamcli validate --no-net "$work/unpacked/usr/share/metainfo/app.quorvel.Quorvel.metainfo.xml" ||
  die "appstreamcli validate"
lintian_out=$(lintian --fail-on error,warning "$deb") || die "lintian: $lintian_out"
[ -z "$lintian_out" ] || say "lintian: $lintian_out"

# What the package holds, for the check after the purge.
dpkg-deb -c "$deb" | awk '{print substr($1, 1, 1), $6}' | sed 's| \./| /|; s|/$||' | awk 'NF == 2' >"$work/contents"

apt-get install -y -qq "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; die "apt-get install"; }
version=$(/usr/bin/quorvel --version)
[[ "$version" =~ ^Quorvel\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || die "--version printed \"$version\""
say "installed: $version"

# The user unit's command and environment, with a free port instead of the unit's own.
unit=/usr/lib/systemd/user/quorvel.service
[ -f "$unit" ] || die "no user unit at $unit"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[[ "$exec_start" =~ ^/usr/bin/quorvel\ --serve\ --port\ [0-9]+$ ]] || die "unexpected ExecStart: $exec_start"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
read -r -a command <<<"${exec_start% --port *} --port $port"
env_args=()
while IFS= read -r e; do env_args+=("$e"); done < <(sed -n 's/^Environment=//p' "$unit")
mkdir -m 0700 "$work/home" "$work/run"
# No restic on PATH: the bridge can only find the package's own.
run_env=(env -i HOME="$work/home" XDG_RUNTIME_DIR="$work/run" PATH=/nonexistent LANG=C.UTF-8
         BACKUP_DATA_DIR="$work/data" "${env_args[@]}")
"${run_env[@]}" "${command[@]}" >"$work/serve.out" 2>"$work/serve.err" &
serve_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/serve.out" ] && break
  kill -0 "$serve_pid" 2>/dev/null || break
  sleep 0.1
done
line=$(head -n 1 "$work/serve.out")
[[ "$line" =~ ^http://127\.0\.0\.1:${port}/#token=([0-9a-f]{64})$ ]] ||
  die "the unit's command printed \"$line\" ($(head -c 400 "$work/serve.err"))"
token=${BASH_REMATCH[1]}

url=$("${run_env[@]}" /usr/bin/quorvel --serve-url) || die "--serve-url failed"
[ "$url" = "$line" ] || die "--serve-url printed \"$url\", not the instance's line"
[ "$(stat -c %a "$work/data/serve-url")" = 600 ] || die "the address file is not owner-only"

restic_version=$("$probe" "$port" "$token") || die "the bridge call through port $port"
[ "$restic_version" = "0.19.1" ] || die "the About line's restic is \"$restic_version\", not the carried 0.19.1"
say "bridge answered on port $port with restic $restic_version"

"${run_env[@]}" /usr/bin/quorvel --quit || die "--quit"
for _ in $(seq 1 100); do kill -0 "$serve_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$serve_pid" 2>/dev/null; then die "the served program did not end after --quit"; fi
wait "$serve_pid" || die "the served program ended with status $?"
serve_pid=""
[ ! -e "$work/data/serve-url" ] || die "the address file outlived the program"

apt-get purge -y -qq quorvel >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; die "apt-get purge"; }
if dpkg-query -W -f='${Status}' quorvel 2>/dev/null | grep -q "installed"; then die "still installed after the purge"; fi
# Every file is gone; a folder may stay only while it holds something or another package owns it.
left=()
while read -r type path; do
  if [ "$type" = d ]; then
    [ -d "$path" ] || continue
    if [ -z "$(ls -A "$path")" ] && ! dpkg -S "$path" >/dev/null 2>&1; then left+=("$path"); fi
  elif [ -e "$path" ] || [ -L "$path" ]; then
    left+=("$path")
  fi
done <"$work/contents"
for own in /usr/lib/quorvel /usr/share/doc/quorvel; do [ ! -e "$own" ] || left+=("$own"); done
[ "${#left[@]}" -eq 0 ] || die "left after the purge: ${left[*]}"
say "purged; nothing of the package is left"
