#!/bin/sh
# Starts a private session bus, a virtual display and an input-method daemon
# with a real engine serving the display's input method (XIM), all in the
# folder $1: $2 is "ibus" or "fcitx5", $3 the engine ("libpinyin", "hangul";
# Fcitx 5: "pinyin", "hangul"). Prints the addresses as shell assignments
# (DBUS_SESSION_BUS_ADDRESS, DISPLAY, IBUS_ADDRESS, XMODIFIERS) and the
# process ids; everything it started ends with the test process
# ($ZX_TEST_PID). Ends non-zero, with the daemon's own output, when
# something does not start.
dir="$1"
daemon="$2"
engine="$3"
mkdir -p "$dir/home" "$dir/config" "$dir/cache" "$dir/data" "$dir/runtime"
chmod 700 "$dir/runtime"
export HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" XDG_CACHE_HOME="$dir/cache" XDG_DATA_HOME="$dir/data"
export XDG_RUNTIME_DIR="$dir/runtime" GSETTINGS_BACKEND=memory LANG=C.UTF-8 LC_ALL=C.UTF-8
unset IBUS_ADDRESS DISPLAY WAYLAND_DISPLAY XMODIFIERS
. "$(dirname "$0")/../../Ime/session.sh"
# Ends the script with what did not start, and the processes it started.
fail() {
  echo "$1"
  shift
  cat "$@" 2>/dev/null
  kill -9 $ibus $fcitx $xvfb_pid $bus_pid 2>/dev/null
  exit 1
}
# The display's input method answers once its server window is on the
# display (the XIM_SERVERS property of the root window names it) and a
# client's connection gets its reply: Fcitx 5 names its server before it
# answers every client, and a client that connects at once may wait for ever.
# A probe ($ZX_XIM_PROBE, which an alarm ends) opens it until one gets the
# answer. Ends 1 when the server is not named within $4 tenths of a second.
wait_xim() {
  n=0
  until xprop -root XIM_SERVERS 2>/dev/null | grep -q "@server=$1"; do
    kill -0 "$2" 2>/dev/null || fail "$daemon ended:" "$3"
    [ $n -ge "$4" ] && return 1
    sleep 0.1; n=$((n + 1))
  done
  [ -n "$ZX_XIM_PROBE" ] || return 0
  n=0
  until DISPLAY="$DISPLAY" XMODIFIERS="@im=$1" "$ZX_XIM_PROBE" >"$dir/probe.log" 2>&1; do
    kill -0 "$2" 2>/dev/null || fail "$daemon ended:" "$3"
    [ $n -ge 30 ] && fail "the XIM server $1 never answered a client" "$dir/probe.log" "$3"
    sleep 0.1; n=$((n + 1))
  done
}
case "$daemon" in
ibus)
  ibus-daemon --daemonize --xim --panel=disable --emoji-extension=disable --config=/usr/libexec/ibus-memconf --cache=none \
    --address="unix:path=$dir/ibus" -v >"$dir/ibus.log" 2>&1 || { cat "$dir/ibus.log"; exit 1; }
  IBUS_ADDRESS="unix:path=$dir/ibus"
  export IBUS_ADDRESS
  n=0
  ibus=
  until gdbus call --address "$IBUS_ADDRESS" -d org.freedesktop.IBus -o /org/freedesktop/IBus \
        -m org.freedesktop.IBus.Ping '<"x">' >/dev/null 2>&1 && [ -n "$ibus" ]; do
    ibus=$(sed -n 's/^IBUS_DAEMON_PID=//p' "$dir"/config/ibus/bus/* 2>/dev/null | head -1)
    [ $n -ge 1200 ] && fail "ibus-daemon never answered" "$dir/ibus.log"
    sleep 0.1; n=$((n + 1))
  done
  n=0
  until gdbus call --address "$IBUS_ADDRESS" -d org.freedesktop.IBus -o /org/freedesktop/IBus \
        -m org.freedesktop.IBus.SetGlobalEngine "$engine" >"$dir/engine.log" 2>&1; do
    [ $n -ge 1200 ] && fail "the engine $engine never started" "$dir/engine.log" "$dir/ibus.log"
    sleep 0.1; n=$((n + 1))
  done
  wait_xim ibus "$ibus" "$dir/ibus.log" 1200 || fail "no XIM server ibus on the display" "$dir/ibus.log"
  server=ibus
  pids="$ibus"
  ;;
fcitx5)
  . "$(dirname "$0")/../../Ime/fcitx5_config.sh"
  write_fcitx5_config "$dir/config" "$engine"
  # On a loaded machine Fcitx 5 now and then loads its XIM frontend and
  # never names its server: after half a minute it starts again.
  for attempt in 1 2 3; do
    fcitx5 -D --disable=all --enable=dbus,dbusfrontend,xim,xcb,keyboard,punctuation,pinyinhelper,$engine \
      >"$dir/fcitx5.log" 2>&1 &
    fcitx=$!
    wait_xim fcitx "$fcitx" "$dir/fcitx5.log" 300 && break
    [ $attempt = 3 ] && fail "no XIM server fcitx on the display" "$dir/fcitx5.log"
    kill -9 $fcitx
    wait $fcitx 2>/dev/null
  done
  server=fcitx
  pids="$fcitx"
  ;;
*) echo "no daemon $daemon"; exit 1 ;;
esac
reap_with_test "$pids $xvfb_pid $bus_pid"
echo "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
echo "DISPLAY=$DISPLAY"
[ -n "$IBUS_ADDRESS" ] && echo "IBUS_ADDRESS=$IBUS_ADDRESS"
echo "XMODIFIERS=@im=$server"
echo "PIDS=$reaper_pid $pids $xvfb_pid $bus_pid"
echo "DAEMON_PID=$pids"
