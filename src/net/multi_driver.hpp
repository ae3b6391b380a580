// Drives any number of libcurl multi handles from one thread through curl's socket interface:
// the sockets and timers every handle asks for are waited on together in one poll(), beside an
// eventfd through which other threads wake the thread. Several handles let one service's
// connections be kept apart (a handle's connections are never reused by another).
//
// Contract: open(), close() and waitAndAct() run on the driving thread only; wake() is safe
// from any thread. Internal to net/.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>

namespace qv::net {

class MultiDriver {
public:
    MultiDriver();
    ~MultiDriver();
    MultiDriver(const MultiDriver&) = delete;
    MultiDriver& operator=(const MultiDriver&) = delete;

    // A new multi handle whose sockets and timer this driver watches.
    CURLM* open();
    // Cleans the handle up (closing its connections) and forgets what it watched.
    void close(CURLM* multi);

    void wake();

    // Waits until a watched socket is ready, a handle's timer is due, wake() is called or `cap`
    // has passed, then lets each handle act on what is ready. Completed transfers are then
    // waiting in the handles' message queues.
    void waitAndAct(std::chrono::milliseconds cap);

    struct Handle;

private:
    struct Watch {
        CURLM* multi;
        int what;  // CURL_POLL_IN / CURL_POLL_OUT / CURL_POLL_INOUT
    };
    static int onSocket(CURL* easy, curl_socket_t fd, int what, void* handle, void* socketp);
    static int onTimer(CURLM* multi, long timeoutMs, void* handle);

    int wakeFd_ = -1;
    std::map<CURLM*, std::unique_ptr<Handle>> handles_;
    std::map<curl_socket_t, Watch> sockets_;
};

}  // namespace qv::net
