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
