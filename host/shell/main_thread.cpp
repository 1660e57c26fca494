// Posting work to the main thread.

#include "shell/main_thread.h"

#include <atomic>
#include <glib.h>

namespace quorvel::shell {

namespace {

std::atomic<GThread*> g_main_thread{nullptr};

gboolean run_posted(gpointer data) {
    try {
        (*static_cast<std::function<void()>*>(data))();
    } catch (...) {
    }
    return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

} // namespace

void mark_main_thread() {
    g_main_thread.store(g_thread_self());
}

bool on_the_main_thread() {
    return g_thread_self() == g_main_thread.load();
}

void require_main_thread(const char* what) {
    if (!on_the_main_thread())
        g_error("%s ran off the main thread", what);
}

void on_main_thread(std::function<void()> work) {
    // g_main_context_invoke() would also run the work at once on any thread that can acquire the
    // context, which every thread can while the main thread is outside the loop (start-up, after
    // the loop's end). Only the main thread itself may skip the queue.
    if (on_the_main_thread()) {
        try {
            work();
        } catch (...) {
        }
        return;
    }
    later_on_main_thread(std::move(work));
}

void later_on_main_thread(std::function<void()> work) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)),
                    delete_posted);
}

} // namespace quorvel::shell
