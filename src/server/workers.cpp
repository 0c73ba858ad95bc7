// Worker threads: each is a loop on its own thread, set up there (so that the
// thread-local state of every module belongs to it) and run until the process ends.
#include "server/workers.h"

#include <new>
#include <vector>

#include "log/log.h"
#include "server/listener.h"

namespace {

constexpr const char* kTag = "server_main";

struct worker {
    uint32_t index;
    dk_worker_prepare prepare;
    uv_thread_t thread;
    uv_loop_t loop;
    uv_sem_t ready;  // posted by the thread once its listener is open or has failed
    uv_sem_t go;     // posted by start-up once every worker is ready or one has failed
    int status;      // 0 listening, 1 failed (set before ready is posted)
    bool run;        // set by start-up before go is posted
};

// Every worker record, kept for the process's life (their loops are referenced by
// the threads and, in sanitizer builds, must stay reachable).
std::vector<worker*>* g_workers = nullptr;

void worker_main(void* arg) noexcept {
    auto* self = static_cast<worker*>(arg);
    int error = uv_loop_init(&self->loop);
    if (error != 0) {
        dk_log(kTag, DK_LOG_ERR, "Worker %u: loop error %s", self->index, uv_strerror(error));
        self->status = 1;
    } else {
        self->status = self->prepare(&self->loop) != 0 ? 1 : dk_listener_start_worker(&self->loop, self->index);
    }
    uv_sem_post(&self->ready);
    uv_sem_wait(&self->go);
    if (self->run) uv_run(&self->loop, UV_RUN_DEFAULT);
}

}  // namespace

int dk_workers_start(uint32_t count, dk_worker_prepare prepare) {
    if (count <= 1) return 0;
    g_workers = new (std::nothrow) std::vector<worker*>();
    if (g_workers == nullptr) return 1;
    bool failed = false;
    // One at a time: the set-up steps of the modules (c-ares's library start among
    // them) are not meant to run on two threads at once.
    for (uint32_t i = 1; i < count && !failed; ++i) {
        auto* w = new (std::nothrow) worker{};
        if (w == nullptr || uv_sem_init(&w->ready, 0) != 0) {
            delete w;
            dk_log(kTag, DK_LOG_ERR, "Worker %u cannot be started: %s", i, uv_strerror(UV_ENOMEM));
            failed = true;
            break;
        }
        uv_sem_init(&w->go, 0);
        w->index = i;
        w->prepare = prepare;
        if (const int error = uv_thread_create(&w->thread, worker_main, w); error != 0) {
            dk_log(kTag, DK_LOG_ERR, "Worker %u cannot be started: %s", i, uv_strerror(error));
            uv_sem_destroy(&w->go);
            uv_sem_destroy(&w->ready);
            delete w;
            failed = true;
            break;
        }
        g_workers->push_back(w);
        uv_sem_wait(&w->ready);
        failed = w->status != 0;
    }
    for (worker* w : *g_workers) {
        w->run = !failed;
        uv_sem_post(&w->go);
    }
    if (!failed) return 0;
    for (worker* w : *g_workers) uv_thread_join(&w->thread);
    return 1;
}
