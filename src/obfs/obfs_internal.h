// Test-only access to the HTTP mode's process-wide values; not part of the module's public face.
#pragma once

// Forgets the drawn server version and accept value, so that the next response draws them again
// as if it were the first of the process.
void dk_obfs_http_forget_shared();
