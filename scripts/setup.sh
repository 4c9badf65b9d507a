#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, and
# says which. Does nothing when they are all present. When another
# installation or an automatic upgrade holds the package manager's lock, it
# waits for it (up to ZX_SETUP_LOCK_WAIT seconds, default 900) instead of
# failing.
#
# For tests: ZX_SETUP_APT_GET, ZX_SETUP_DPKG_QUERY and ZX_SETUP_SUDO replace
# the commands used, ZX_SETUP_RETRY_SECONDS the pause between tries.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev lld
  libgtest-dev libgmock-dev libbenchmark-dev
  python3.11-dev libpython3.11-dev libexpat1-dev python3-olefile python3-soundfile python3-numpy
  zlib1g-dev libdeflate-dev libsquish-dev libstb-dev libpugixml-dev
  libswscale-dev libavutil-dev libpixman-1-dev libimagequant-dev imagemagick
  libavformat-dev libsndfile1-dev libvorbis-dev libogg-dev libkissfft-dev libjpeg62-turbo-dev libasound2-dev
  libgsf-bin
  libegl-dev libgl-dev libegl-mesa0 libgl1-mesa-dri libmojoshader-dev
  libx11-dev libx11-xcb-dev libxcb1-dev libxcb-shm0-dev libxcb-randr0-dev libxi-dev libxtst-dev libxfixes-dev libxrandr-dev libxrender-dev xvfb xclip xdotool openbox
  libfreetype-dev libfontconfig-dev libharfbuzz-dev fonts-dejavu-core fonts-liberation
  libmeshoptimizer-dev libglu1-mesa-dev
  libgtk-3-dev
  ibus gir1.2-ibus-1.0 python3-gi dbus-daemon libglib2.0-bin
  fcitx5 fcitx5-modules libfcitx5core-dev
  ibus-libpinyin ibus-hangul fcitx5-chinese-addons fcitx5-hangul x11-utils
)

apt_get="${ZX_SETUP_APT_GET:-apt-get}"
dpkg_query="${ZX_SETUP_DPKG_QUERY:-dpkg-query}"
wait_limit="${ZX_SETUP_LOCK_WAIT:-900}"
pause="${ZX_SETUP_RETRY_SECONDS:-5}"

missing=()
for p in "${packages[@]}"; do
  if ! "$dpkg_query" -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}" >&2
if [ -n "${ZX_SETUP_SUDO+set}" ]; then
  sudo="$ZX_SETUP_SUDO"
elif [ "$(id -u)" != 0 ]; then
  sudo="sudo"
else
  sudo=""
fi
export DEBIAN_FRONTEND=noninteractive

# Runs apt-get with the arguments; while the package manager's lock is held
# elsewhere, waits and tries again. Other failures end the script.
apt_with_wait() {
  local waited=0 said=0 out status
  while :; do
    set +e
    out="$($sudo "$apt_get" -o DPkg::Lock::Timeout=0 "$@" 2>&1)"
    status=$?
    set -e
    if [ $status -eq 0 ]; then
      return 0
    fi
    if ! grep -qiE "could not get lock|unable to acquire the dpkg|is another process using it|lock-frontend" <<<"$out"; then
      printf '%s\n' "$out" >&2
      return $status
    fi
    if [ "$said" -eq 0 ]; then
      echo "setup: waiting for the package manager (another installation or an automatic upgrade holds its lock)" >&2
      said=1
    fi
    if awk -v w="$waited" -v l="$wait_limit" 'BEGIN { exit !(w >= l) }'; then
      printf '%s\n' "$out" >&2
      echo "setup: the package manager is still locked after ${wait_limit} s; try again later" >&2
      return $status
    fi
    sleep "$pause"
    waited="$(awk -v w="$waited" -v p="$pause" 'BEGIN { print w + p }')"
  done
}

apt_with_wait update -qq
apt_with_wait install -y -qq --no-install-recommends "${missing[@]}"
echo "setup: installed ${missing[*]}" >&2
