// Fcitx 5 as text services (not yet: its own D-Bus input context comes next).
#include "Port/Ime/Daemon/ImeDaemon.h"
#include "Port/Ime/Daemon/ImeDaemonInternal.h"

IPortTextServices* PortImeFcitx5Start() { return nullptr; }
