#pragma once

// Tells a supervising service manager that start-up is complete (sd_notify
// READY=1) once the program serves. Does nothing when the program was not started
// by systemd with Type=notify, or when it was built without libsystemd.
void dk_notify_ready() noexcept;
