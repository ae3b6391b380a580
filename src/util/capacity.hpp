// How much work the server takes on at once, decided in one place so that the parts that must
// agree do: every HTTP worker can hold a store connection while background work holds others.
#pragma once

namespace qv::capacity {

// Handlers that may block (store, IMAP) run on this many HTTP worker threads: two per core, so
// a worker waiting on the store's disk or a lock leaves the cores busy, at least 8 and at most 64.
// Read once; the same for the whole process.
unsigned requestWorkers();

// The worker count for a machine with this many cores (0: unknown).
unsigned requestWorkersFor(unsigned cores);

// Heaps the allocator keeps for the process's threads: one per core. Left to itself it gives
// every thread that allocates a heap of its own (the core has ~25), and what each heap held at
// the peak of a load stays resident once it stops, as free space at the heap's end and as small
// free blocks between live ones, which handing free memory back to the kernel does not reach.
// More heaps than cores buy nothing: no more threads than cores allocate at once.
unsigned mallocArenasFor(unsigned cores);

// Sign-in checks wait on the IMAP server (seconds, for a wrong password): they run on a lane of
// their own with this many threads, so that a burst of them never holds the workers above.
inline constexpr unsigned kSignInWorkers = 8;

// Store connections the background work (sync, sending, live loops, stream session checks)
// holds at once besides the workers' own.
inline constexpr unsigned kBackgroundConnections = 4;

// Connections a store pool opens at most: one for each worker of either lane, plus the background's.
inline int storeConnections() { return static_cast<int>(requestWorkers() + kSignInWorkers + kBackgroundConnections); }

}  // namespace qv::capacity
