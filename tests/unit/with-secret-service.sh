#!/bin/sh
# with-secret-service.sh COMMAND [ARG...]
#
# Runs COMMAND under a private, throw-away Secret Service: a new D-Bus session
# bus (dbus-run-session) with gnome-keyring-daemon (secrets component only)
# unlocked by a throw-away password fed on its standard input. The keyring's
# own HOME and XDG directories live in a temporary directory that is removed
# afterwards, and the daemon is stopped when COMMAND ends. Nothing of the
# user's own session bus or keyring is used or touched.
#
# COMMAND keeps the caller's environment (HOME, XDG_CONFIG_HOME, PATH, ...),
# standard input, output and error; only DBUS_SESSION_BUS_ADDRESS (the private
# bus) and ORVANTA_PRIVATE_SECRET_SERVICE=1 are added. The daemons' own output
# is discarded, so COMMAND's output is exactly its own. The exit status is
# COMMAND's.
#
# Every process that COMMAND starts sees the same keyring, so wrap a whole
# sequence that must share stored items in one call:
#
#   # the end-to-end suite, every orvanta run in it on one private keyring
#   tests/unit/with-secret-service.sh python3 -m pytest -q tests/e2e
#
#   # one run of the real binary with a private HOME
#   HOME=/tmp/case1 XDG_CONFIG_HOME=/tmp/case1/.config \
#       tests/unit/with-secret-service.sh build/orvanta logout
#
# A run that needs no keychain at all is better served by unsetting
# DBUS_SESSION_BUS_ADDRESS: orvanta then reports the credential store as
# unavailable instead of reaching any session's keyring.
#
# Exits with 77 (the usual "skipped" status; COMMAND is not run) when
# dbus-run-session, gnome-keyring-daemon or dbus-send is missing or the
# service does not come up within five seconds.

set -eu

if [ "$#" -eq 0 ]; then
    echo "usage: $0 COMMAND [ARG...]" >&2
    exit 2
fi

for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "with-secret-service: $tool is not installed; skipped" >&2
        exit 77
    fi
done

state=$(mktemp -d "${TMPDIR:-/tmp}/orvanta-secret-service.XXXXXX")
trap 'rm -rf "$state" 2>/dev/null || true' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -m 700 "$state/home" "$state/data" "$state/config" "$state/cache" "$state/run"

# Runs inside the private session: $1 is the state directory, the rest is
# COMMAND. File descriptor 3 is the caller's standard error.
inner='
state=$1
shift

secrets_owner() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        "org.freedesktop.DBus.$1" string:org.freedesktop.secrets 2>/dev/null
}

printf "%s" "throw-away-$$" |
    env HOME="$state/home" XDG_DATA_HOME="$state/data" XDG_CONFIG_HOME="$state/config" \
        XDG_CACHE_HOME="$state/cache" XDG_RUNTIME_DIR="$state/run" \
        gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null 2>&1 || exit 77

# Until the daemon owns the name, a client would have the bus activate a
# second, locked daemon.
tries=0
until secrets_owner NameHasOwner | grep -q "boolean true"; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ]; then
        echo "with-secret-service: the Secret Service did not start; skipped" >&3
        exit 77
    fi
    sleep 0.05
done
pid=$(secrets_owner GetConnectionUnixProcessID | sed -n "s/.*uint32 //p")

status=0
ORVANTA_PRIVATE_SECRET_SERVICE=1 "$@" 2>&3 3>&- || status=$?

if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    tries=0
    while kill -0 "$pid" 2>/dev/null && [ "$tries" -lt 100 ]; do
        tries=$((tries + 1))
        sleep 0.02
    done
fi
exit "$status"
'

status=0
dbus-run-session -- sh -c "$inner" with-secret-service "$state" "$@" 3>&2 2>/dev/null || status=$?
exit "$status"
