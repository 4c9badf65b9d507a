# Sourced by the daemon start scripts: a private session bus (which starts
# no service by itself: a daemon the test did not start must not answer) and
# a virtual display, both for the folder $dir. Sets DBUS_SESSION_BUS_ADDRESS,
# DISPLAY and the process ids bus_pid and xvfb_pid; ends the script with the
# output of what did not start.
cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$dir/bus.conf" --fork --nopidfile --print-address=3 --print-pid=4 \
  3>"$dir/bus.address" 4>"$dir/bus.pid" >"$dir/dbus.log" 2>&1 || { cat "$dir/dbus.log"; exit 1; }
DBUS_SESSION_BUS_ADDRESS="$(head -1 "$dir/bus.address")"
export DBUS_SESSION_BUS_ADDRESS
bus_pid=$(cat "$dir/bus.pid")
Xvfb -displayfd 5 -nolisten tcp -screen 0 640x480x24 5>"$dir/display" >"$dir/xvfb.log" 2>&1 &
xvfb_pid=$!
n=0
while [ ! -s "$dir/display" ] && [ $n -lt 1200 ]; do
  kill -0 $xvfb_pid 2>/dev/null || { cat "$dir/xvfb.log"; kill $bus_pid; exit 1; }
  sleep 0.1; n=$((n + 1))
done
DISPLAY=":$(head -1 "$dir/display")"
export DISPLAY

# Whatever the session started ends with the test process that asked for it
# ($ZX_TEST_PID), also when that process is killed before it can stop them:
# a watcher waits for it and then kills the list it is given. Its own id
# comes first in the list the test kills when it stops the session itself.
# Sets reaper_pid (empty without a test process).
reap_with_test() {
  reaper_pid=
  [ -n "$ZX_TEST_PID" ] || return 0
  (tail --pid="$ZX_TEST_PID" -f /dev/null; kill -9 $1) </dev/null >/dev/null 2>&1 &
  reaper_pid=$!
}
