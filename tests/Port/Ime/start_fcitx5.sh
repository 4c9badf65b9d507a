#!/bin/sh
# Starts a private session bus, a virtual display and Fcitx 5 with a test
# profile (the keyboard and the test input method of the folder $2, whose
# addon library is in $3, or the installed input method $4: hangul, pinyin),
# all in the folder $1, and prints their addresses
# as shell assignments: DBUS_SESSION_BUS_ADDRESS, DISPLAY and the process
# ids. Ends non-zero, with the daemons' own output, when one does not start.
dir="$1"
here="$2"
addon="$3"
im="${4:-zxtestim}"
addons=$im
[ "$im" = pinyin ] && addons="pinyin,punctuation"
mkdir -p "$dir/home" "$dir/config/fcitx5" "$dir/data/fcitx5/addon" "$dir/data/fcitx5/inputmethod" "$dir/runtime"
chmod 700 "$dir/runtime"
export HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data" XDG_RUNTIME_DIR="$dir/runtime"
unset DISPLAY WAYLAND_DISPLAY
cp "$here/zxtestim-addon.conf" "$dir/data/fcitx5/addon/zxtestim.conf"
cp "$here/zxtestim-im.conf" "$dir/data/fcitx5/inputmethod/zxtestim.conf"
# Entry starts on: a new input context takes the test input method.
. "$(dirname "$0")/fcitx5_config.sh"
write_fcitx5_config "$dir/config" "$im"
. "$(dirname "$0")/session.sh"
# Fcitx 5 keeps its panel from a client on X11 (it draws its own) unless
# it is told to hand it over: the test's daemon does, as a user's must.
FCITX_X11_USE_CLIENT_SIDE_UI=1
export FCITX_X11_USE_CLIENT_SIDE_UI
FCITX_ADDON_DIRS="$addon:/usr/lib/x86_64-linux-gnu/fcitx5:/usr/lib/fcitx5"
export FCITX_ADDON_DIRS
fcitx5 -D --disable=all --enable=dbus,dbusfrontend,zxtestim,keyboard,xcb,$addons >"$dir/fcitx5.log" 2>&1 &
fcitx=$!
n=0
until gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
      -m org.freedesktop.DBus.NameHasOwner org.fcitx.Fcitx5 2>/dev/null | grep -q true; do
  kill -0 $fcitx 2>/dev/null || { echo "fcitx5 ended:"; cat "$dir/fcitx5.log"; exit 1; }
  [ $n -ge 1200 ] && { echo "fcitx5 never answered"; cat "$dir/fcitx5.log"; exit 1; }
  sleep 0.1; n=$((n + 1))
done
reap_with_test "$fcitx $xvfb_pid $bus_pid"
echo "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
echo "DISPLAY=$DISPLAY"
echo "PIDS=$reaper_pid $fcitx $xvfb_pid $bus_pid"
echo "DAEMON_PID=$fcitx"
