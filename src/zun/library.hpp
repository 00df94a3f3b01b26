// The library-wide state behind the three exports: one bridge thread at a time.
//
// Thread-safe: the launcher may call these from any of its threads.
#pragma once

#include "zun/zun.h"

namespace zun {

// Stores the callback, starts the bridge thread and returns once the bridge is published (or
// the thread has ended without publishing).
int library_init(zun_page_callback callback, void* context);

// Queues a UTF-8 command text for the bridge thread. Before init or after shutdown only logs.
void library_command(const char* command);

// Closes the bridge window and waits up to 5000 ms for the bridge thread. A thread still busy
// after that (blocked in a page question) is abandoned: it asks the launcher nothing more and
// ends by itself once its handler returns.
int library_shutdown();

}  // namespace zun
