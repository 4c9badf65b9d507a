# Sourced by the Fcitx 5 start scripts. write_fcitx5_config FOLDER IM writes
# the daemon's profile and config into FOLDER/fcitx5: one group with the US
# keyboard and the input method IM, IM its default; entry on in every new
# input context, each context its own state.
write_fcitx5_config() {
  mkdir -p "$1/fcitx5"
  cat >"$1/fcitx5/profile" <<PROFILE
[Groups/0]
Name=Default
Default Layout=us
DefaultIM=$2

[Groups/0/Items/0]
Name=keyboard-us
Layout=

[Groups/0/Items/1]
Name=$2
Layout=

[GroupOrder]
0=Default
PROFILE
  cat >"$1/fcitx5/config" <<'CONFIG'
[Behavior]
ActiveByDefault=True
ShareInputState=No
CONFIG
}
