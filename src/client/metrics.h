// drelk-client's metrics page: its counters (metrics/metrics.h), the state of
// each configured server, and the process.
#pragma once
#include <string>

struct dk_client;

// Appends the whole page; `arg` is the dk_client.
void dk_client_write_metrics(void* arg, std::string& out);
