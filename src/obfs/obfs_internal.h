// Test-only access to the HTTP mode's process-wide values; not part of the module's public face.
#pragma once

// Forgets the drawn server version and accept value, so that the next response draws them again
// as if it were the first of the process.
void dk_obfs_http_forget_shared();

// The client role's request head for `host` with the WebSocket key drawn from `key` (16 bytes), as a
// malloc'd string the caller frees; null when out of memory.
char* dk_obfs_http_client_head(const char* host, const unsigned char key[16]);
