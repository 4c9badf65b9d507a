#!/bin/sh
# Starts a private session bus, a virtual display and an IBus daemon (no
# panel, no XIM, no config process, no cache) with the test engine, all in
# the folder $1, and prints their addresses as shell assignments:
# DBUS_SESSION_BUS_ADDRESS, DISPLAY, IBUS_ADDRESS and the process ids.
# An engine that is no file ("hangul", "libpinyin") is an installed one: the
# daemon starts it (its settings in memory, at their defaults).
# Everything it started dies with the session bus' process group when the
# test kills it (see the kill list it prints). Ends non-zero, with the
# daemons' own output, when one does not start.
dir="$1"
engine="$2"
mkdir -p "$dir/home" "$dir/config" "$dir/cache" "$dir/runtime"
chmod 700 "$dir/runtime"
export GSETTINGS_BACKEND=memory
export HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" XDG_CACHE_HOME="$dir/cache" XDG_RUNTIME_DIR="$dir/runtime"
unset IBUS_ADDRESS DISPLAY
. "$(dirname "$0")/session.sh"
# The daemon leaves when its parent does, unless it runs as a daemon of its
# own; its address file then names its process.
# The installed engines read their settings through the daemon's config
# service: one in memory, at the defaults.
config=disable
[ -f "$engine" ] || config=/usr/libexec/ibus-memconf
ibus-daemon --daemonize --panel=disable --emoji-extension=disable --config=$config --cache=none \
  --address="unix:path=$dir/ibus" -v >"$dir/ibus.log" 2>&1 || { cat "$dir/ibus.log"; exit 1; }
IBUS_ADDRESS="unix:path=$dir/ibus"
export IBUS_ADDRESS
n=0
ibus=
until ibus_ok=$(gdbus call --address "$IBUS_ADDRESS" -d org.freedesktop.IBus -o /org/freedesktop/IBus \
      -m org.freedesktop.IBus.Ping '<"x">' 2>&1) && [ -n "$ibus" ]; do
  ibus=$(sed -n 's/^IBUS_DAEMON_PID=//p' "$dir"/config/ibus/bus/* 2>/dev/null | head -1)
  [ $n -ge 1200 ] && { echo "ibus-daemon never answered: $ibus_ok"; cat "$dir/ibus.log"; exit 1; }
  sleep 0.1; n=$((n + 1))
done
name=zxtest
if [ -f "$engine" ]; then
  /usr/bin/python3 "$engine" >"$dir/engine.log" 2>&1 &
  eng=$!
else
  name="$engine"
  eng=$ibus
  : >"$dir/engine.log"
fi
n=0
until gdbus call --address "$IBUS_ADDRESS" -d org.freedesktop.IBus -o /org/freedesktop/IBus \
      -m org.freedesktop.IBus.SetGlobalEngine "$name" >/dev/null 2>&1; do
  kill -0 $eng 2>/dev/null || { echo "the test engine ended:"; cat "$dir/engine.log"; cat "$dir/ibus.log"; exit 1; }
  [ $n -ge 1200 ] && { echo "the test engine never registered"; cat "$dir/engine.log"; exit 1; }
  sleep 0.1; n=$((n + 1))
done
reap_with_test "$eng $ibus $xvfb_pid $bus_pid"
echo "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
echo "DISPLAY=$DISPLAY"
echo "IBUS_ADDRESS=$IBUS_ADDRESS"
echo "PIDS=$reaper_pid $eng $ibus $xvfb_pid $bus_pid"
echo "DAEMON_PID=$ibus"
