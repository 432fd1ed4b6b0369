// The memory allocator of a long-running server: settings made once at
// start, and memory handed back to the system once the requests stop.
#pragma once

#include <chrono>
#include <string_view>

namespace wagbury::web {

// Applies the allocator settings of a long-running server. The server
// applies them when it is made; a program calls this first thing, before
// any thread starts.
void tune_allocator();

// Hands the memory that freed blocks left behind back to the system; called
// when the server has been quiet for a moment.
void release_free_memory();

// The same for what the calling thread's own heap keeps, including blocks
// other threads freed into it.
void release_thread_memory();

// How long a server thread waits idle before it calls
// release_thread_memory(): longer than the server's own quiet time, so that
// what the server frees then (the database caches) is handed back too.
inline constexpr auto IDLE_BEFORE_RELEASE = std::chrono::milliseconds(2500);

// "mimalloc" or "glibc": which allocator this build runs on.
std::string_view allocator_name();

// Whether blocks from malloc come from that allocator (with mimalloc, only
// when it took malloc's place, as the link arranges).
bool allocator_serves_malloc();

}  // namespace wagbury::web
