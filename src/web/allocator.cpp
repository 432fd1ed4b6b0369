#include "web/allocator.hpp"

#include <cstdlib>

#if WAGBURY_MIMALLOC
#include <mimalloc.h>
#else
#include <malloc.h>
#endif

namespace wagbury::web {

#if WAGBURY_MIMALLOC

// mimalloc replaces malloc for the whole process (it is linked in ahead of
// the C library). Each thread allocates from a heap of its own without
// locks, and small blocks of one size share a page, so building and freeing
// a page's many small strings and nodes costs about a quarter less than
// with the C library's allocator. Pages a thread no longer uses are handed
// back to the system after a short delay, or at once by the calls below.
void tune_allocator() {}

namespace {

// Pages freed while busy are handed back to the system only after a short
// delay, in case the next request needs them again; the delay is checked
// when the thread next allocates in that part of its heap. A quiet thread
// does not, so a release hands them back without delay.
void collect_now() {
    const long delay = mi_option_get(mi_option_decommit_delay);
    mi_option_set(mi_option_decommit_delay, 0);
    mi_collect(true);
    mi_option_set(mi_option_decommit_delay, delay);
}

}  // namespace

void release_free_memory() { collect_now(); }

void release_thread_memory() { collect_now(); }

std::string_view allocator_name() { return "mimalloc"; }

bool allocator_serves_malloc() {
    auto* block = static_cast<char*>(std::malloc(48));
    if (!block) return false;
    *block = 0;  // a written block: GCC takes a const pointer to fresh memory for a read
    const bool ours = mi_is_in_heap_region(block);
    std::free(block);
    return ours;
}

#else

// The C library's allocator, for builds without mimalloc (the sanitizer
// build, whose own allocator must see every block).
void tune_allocator() {
    // While busy, memory freed by one request is kept for the next: by
    // default the allocator hands the top of each thread's heap back to the
    // system after every large page and takes it back (page by page) for
    // the next one, which cost more than building the page. The quiet-time
    // release returns it all once the requests stop.
    // Without fast bins, a large request (a page being built) no longer has
    // to sweep up the tens of thousands of small blocks the page's data
    // left behind, which it otherwise did again and again.
    ::mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    ::mallopt(M_MXFAST, 0);
    // One heap for every thread: trimming gives back the top of the main
    // heap only, so what a busy spell left at the top of a thread's own heap
    // would stay for good; one person's requests gain nothing from more.
    ::mallopt(M_ARENA_MAX, 1);
}

void release_free_memory() { ::malloc_trim(0); }

// With one heap for all threads there is nothing of the thread's own.
void release_thread_memory() {}

std::string_view allocator_name() { return "glibc"; }

bool allocator_serves_malloc() { return true; }

#endif

}  // namespace wagbury::web
