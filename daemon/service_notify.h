// Telling systemd how the service stands (sd_notify from Debian's libsystemd, where the build
// found it): ready once the socket listens and the sensors are being opened, reloading on
// SIGHUP, stopping on SIGTERM. Without libsystemd, or outside a service, these do nothing.
#pragma once

#include <string>

namespace gyrovane::daemon {

void NotifyReady(const std::string& status);
void NotifyReloading();
void NotifyStopping();

}  // namespace gyrovane::daemon
