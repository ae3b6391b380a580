// Process-wide allocator settings, applied once at the start of the executable (and of the
// benchmarks, so they measure what runs).
#pragma once

namespace qv {

// Keeps freed heap memory for reuse instead of handing it back to the kernel after every large
// reply: on a virtual machine each fault on fresh pages costs more than the work that fills them
// (a month of calendar events: 10 ms of faults against 3 ms of work; a page of several MiB, whose
// buffers double past 4 MiB, paid more in faults than in rendering). Blocks from 16 MiB up still
// come from the kernel and go back to it at once, and each heap keeps at most 32 MiB free at its
// end, so huge bodies do not stay resident whichever thread handled them. The threads share one
// heap per core (capacity::mallocArenasFor). Call before other threads start.
void TuneAllocator();

// Hands the heaps' free memory back to the kernel now. For after the work on one very large
// input (a mail of tens of MiB): its freed blocks would otherwise stay with the heaps that held
// them, up to 32 MiB each.
void ReleaseFreedMemory();

}  // namespace qv
