// libetpan streams that wait with poll(). The library's own socket and TLS streams wait with
// select(), which aborts the process on a descriptor above FD_SETSIZE (1023): a process holding
// many IMAP connections gets there. These streams also hold no cancel pipe, so a connection
// costs its socket and nothing more.
//
// Every wait (read, write, TLS handshake) is bounded: a read or write gives up after the stream's
// time-out (mailstream_low_set_timeout, in seconds; 0 means libetpan's global network delay) and
// then reports a stream error, as libetpan's streams do. A stream opened with a cancel
// descriptor (an eventfd or pipe another thread makes readable; not owned, it must outlive the
// stream) gives up every wait at once from the moment it turns readable: a stopped connection
// does not sit out its time-out. The streams are used by one thread at a time, like the
// session that owns them. Not for use outside mail/imap.
#pragma once

#include <libetpan/mailstream_types.h>

#include <chrono>
#include <string>
#include <vector>

#include "util/result.hpp"

struct stack_st_X509;

namespace qv::mail::imap {

// A plain stream over a connected socket. The stream owns fd from here on: mailstream_close()
// closes it. nullptr when out of memory, fd then left open for the caller. cancelFd: -1 for none.
mailstream* openPlainStream(int fd, time_t timeoutSeconds, int cancelFd = -1);

// A TLS client stream over a connected socket: the handshake runs here, within `handshake`,
// offering `serverName` as SNI unless it is empty or an IP literal. The peer's certificate is
// NOT verified here (see tls_verify.hpp); the caller checks it before sending anything.
// On success the stream owns fd; on failure fd stays open for the caller. Errors begin with "tls: "
// ("tls: handshake stopped" when the cancel fired during the handshake).
Result<mailstream*> openTLSStream(int fd, const std::string& serverName, std::chrono::milliseconds handshake,
                                  time_t timeoutSeconds, int cancelFd = -1);

// STARTTLS: swaps the plain stream's transport for TLS over the same socket, keeping its
// time-out and cancel.
// Refuses a stream that already holds bytes the server sent after its STARTTLS answer (they
// would be read later as if they had come over TLS). On failure the stream stays plain and
// owns its socket; the caller drops the connection. Errors begin with "tls: ".
Status upgradeToTLS(mailstream* stream, const std::string& serverName, std::chrono::milliseconds handshake);

// The peer's certificates, leaf first, DER-encoded; empty for a plain stream.
std::vector<std::string> peerCertificates(mailstream* stream);
// The same as the handshake decoded them, owned by the stream; null for a plain stream.
stack_st_X509* peerChain(mailstream* stream);

// True when the stream holds bytes already read from the socket (libetpan's buffer or decrypted
// TLS data): a poll() on the socket alone would not see them.
bool hasBufferedInput(mailstream* stream);

}  // namespace qv::mail::imap
