// Threads kept for scans that are bound by memory bandwidth.
//
// One core of a virtual machine rarely saturates the memory bus, so a large scan is shared
// between a few threads. Starting them per scan, or waking them from sleep, costs more than a
// scan of a few hundred megabytes gains: a halted virtual CPU can take milliseconds to run a
// woken thread. The threads are therefore kept, and after each scan they poll for the next one
// for a short while (yielding the CPU to anything else runnable) before they sleep.
#pragma once

#include <cstddef>

namespace bw::rag {

// Calls fn(ctx, begin, end) over [0, count) in pieces of at most `piece`, on the caller and up
// to threads - 1 kept threads; returns when every piece is done. Pieces are handed out from a
// shared counter, so a thread that starts late (or never) leaves its share to the others. One
// scan uses the kept threads at a time; a scan that finds them busy runs on its caller alone.
using ScanFn = void (*)(void* ctx, size_t begin, size_t end);
void parallel_scan(size_t count, size_t piece, size_t threads, ScanFn fn, void* ctx) noexcept;

}  // namespace bw::rag
