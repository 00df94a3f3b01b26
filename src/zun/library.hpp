// The library-wide state behind the three exports: one bridge thread at a time.
//
// Thread-safe: the launcher may call these from any of its threads, in any order.
#pragma once

#include "zun/zun.h"

#include <atomic>
#include <functional>

namespace zun {

// Stores the callback, starts the bridge thread and returns once the bridge is published (or
// the thread has ended without publishing, also when a shutdown came first).
int library_init(zun_page_callback callback, void* context);

// Queues a UTF-8 command text for the bridge thread. Before init or after shutdown only logs.
void library_command(const char* command);

// Marks the shutdown as begun (from then on no game starts and an unpublished bridge never
// publishes), closes the bridge window and waits up to 5000 ms for the bridge thread. A thread
// still busy after that (blocked in a page question) is abandoned: it asks the launcher nothing
// more and ends by itself once its handler returns. A host that exits without calling it gets
// the same at exit.
int library_shutdown();

// On a bridge thread: whether the shutdown of its own bridge has begun. Long work of a handler
// (a transfer, a wait) checks it to end early. False on any other thread.
bool shutdown_requested();

// Tests only: `pause` runs on the bridge thread just before the bridge publishes itself, given
// the flag that a shutdown sets. Empty: no pause.
void set_publish_pause(std::function<void(const std::atomic<bool>& stopping)> pause);

}  // namespace zun
