#!/bin/sh
# Runs a test program on a private session bus with a fresh, unlocked GNOME keyring, in a
# throw-away home folder, so the tests never see the desktop's own keyring. When the bus or the
# keyring cannot be started the run fails.
set -u

for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "with_keyring: $tool is missing (scripts/install-deps installs it)" >&2
    exit 1
  fi
done

home=$(mktemp -d "${TMPDIR:-/tmp}/qvkeyring-XXXXXX") || exit 1
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run" || exit 1

# The keyring's password only guards this throw-away keyring; the tests use it to unlock the
# keyring again after locking it.
export QV_TEST_KEYRING_PASSWORD="quorvel-test-keyring"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config"
export XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL

# gnome-keyring-daemon creates the "login" keyring with the password read from standard input
# (an empty password creates none), makes it the default collection and stays in the
# background until the bus goes away.
dbus-run-session -- sh -c '
  printf "%s" "$QV_TEST_KEYRING_PASSWORD" |
    gnome-keyring-daemon --unlock --components=secrets >/dev/null || {
      echo "with_keyring: gnome-keyring-daemon did not start" >&2
      exit 1
    }
  exec "$@"
' with_keyring "$@"
