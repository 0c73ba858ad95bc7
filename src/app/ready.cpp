#include "app/ready.h"

#ifdef DK_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

void dk_notify_ready() noexcept {
#ifdef DK_HAVE_SYSTEMD
    // Without NOTIFY_SOCKET in the environment this returns 0 and sends nothing. The
    // variable is removed, so that nothing the program starts later reports for it.
    sd_notify(1, "READY=1");
#endif
}
