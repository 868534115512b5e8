// Asking for memory ahead of its use.
#pragma once

namespace qv {

// Asks for the cache line that holds p (to be written when for_write). The
// empty asm keeps the request in the build: code that does nothing but
// prefetch has no effect the optimiser must keep, and link-time
// optimisation was seen dropping such calls whole.
inline void prefetch_line(const void* p, bool for_write = false) {
    if (for_write) {
        __builtin_prefetch(p, 1);
    } else {
        __builtin_prefetch(p, 0);
    }
    asm volatile("" : : "r"(p));
}

}  // namespace qv
