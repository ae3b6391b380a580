// How much work the server takes on at once, decided in one place so that the parts that must
// agree do: every HTTP worker can hold a store connection while background work holds others.
#pragma once

namespace qv::capacity {

// Handlers that may block (store, IMAP) run on this many HTTP worker threads.
inline constexpr unsigned kRequestWorkers = 16;

// Sign-in checks wait on the IMAP server (seconds, for a wrong password): they run on a lane of
// their own with this many threads, so that a burst of them never holds the workers above.
inline constexpr unsigned kSignInWorkers = 8;

// Store connections the background work (sync, sending, live loops, stream session checks)
// holds at once besides the workers' own.
inline constexpr unsigned kBackgroundConnections = 4;

// Connections a store pool opens at most: one for each worker of either lane, plus the background's.
inline constexpr int storeConnections() {
    return static_cast<int>(kRequestWorkers + kSignInWorkers + kBackgroundConnections);
}

}  // namespace qv::capacity
