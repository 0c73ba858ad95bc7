// The worker threads: with `workers` above 1, every further worker runs an event
// loop of its own on a thread of its own, with its own listener on the shared
// address, resolver channel, timers and tunnels. The first worker is the main
// thread's loop, which start-up sets up as it always has.
#pragma once
#include <uv.h>

#include <cstdint>

// Sets up what a worker's loop needs before its listener opens (the resolver channel,
// the heap check), on the worker's own thread. 0, or 1 after an ERR line.
using dk_worker_prepare = int (*)(uv_loop_t* loop);

// Starts workers 1 .. count-1 one after another, after the first listener is open.
// Each thread creates its loop, calls `prepare` and opens its listener; only when
// all of them listen do they start running, so a failure leaves no thread serving.
// Returns 0 when every worker runs, 1 after an ERR line (the threads that were
// started have ended then). The threads run as long as the process.
int dk_workers_start(uint32_t count, dk_worker_prepare prepare);
