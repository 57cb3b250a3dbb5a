/*
 * Passes the service's state to systemd when built with libsystemd, and otherwise compiles to
 * empty functions, so callers need no condition.
 */
#include "daemon/service_notify.h"

#ifdef GYROVANE_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace gyrovane::daemon {

#ifdef GYROVANE_HAVE_LIBSYSTEMD

void NotifyReady(const std::string& status) {
  // The 0 keeps NOTIFY_SOCKET in the environment for later messages.
  sd_notify(0, ("READY=1\nSTATUS=" + status).c_str());
}

void NotifyReloading() {
  sd_notify(0, "RELOADING=1");
}

void NotifyStopping() {
  sd_notify(0, "STOPPING=1");
}

#else

void NotifyReady(const std::string&) {}
void NotifyReloading() {}
void NotifyStopping() {}

#endif

}  // namespace gyrovane::daemon
