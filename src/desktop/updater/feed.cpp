/*
 * Gets a manifest the caller may act on, then streams an installer to the caller's writer while
 * checking it. Both functions fill a net::Exchange and run net::perform: the manifest arrives
 * whole in the reply, the installer through callbacks that share locals by reference. The writer
 * gets bytes before the digest is known, so a caller must throw away what it wrote on any error.
 */
#include "desktop/updater/feed.hpp"

#include <optional>

#include "net/exchange.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace qv::desktop::updater {

Result<Manifest> FetchManifest(const std::string& feed, std::string_view current, bool force,
                               std::string_view publicKey, std::chrono::milliseconds timeout) {
    net::Exchange ex;
    ex.url = feed;
    ex.timeout = timeout;
    ex.replyCap = kManifestCap;
    auto reply = net::perform(ex);
    if (!reply) return Error("feed fetch: " + reply.error().message);
    if (reply->status != 200) return Error("feed fetch: status " + std::to_string(reply->status));
    auto m = parseManifest(reply->body);
    if (!m) return Error("feed parse: " + m.error().message);
    // Verified before the version is compared, so an unsigned version cannot lead to the "no newer
    // version" answer.
    if (Status st = Verify(*m, publicKey); !st) return st.error();
    if (force || CompareVersions(m->version, current) > 0) return m;
    return Error(std::string(kNoNewerVersion), kNoNewerVersionKind);
}

Status downloadVerified(const std::string& url, std::string_view sha256Hex, int64_t size, const Writer& write,
                        const Progress& progress, std::chrono::milliseconds timeout) {
    crypto::Sha256Stream digest;
    int64_t total = 0;
    // The callbacks' own reason for breaking off, kept because returning false carries no text.
    std::optional<Error> stop;
    bool statusChecked = false;
    auto lastProgress = std::chrono::steady_clock::time_point{};
    bool reported = false;
    net::Exchange ex;
    ex.url = url;
    ex.timeout = timeout;
    ex.bufferSize = kDownloadChunk;
    ex.onStatus = [&](int status) {
        statusChecked = true;
        if (status == 200) return true;
        stop = Error("download: status " + std::to_string(status));
        return false;
    };
    ex.sink = [&](std::string_view chunk) {
        if (Status st = write(chunk); !st) {
            stop = Error("download write: " + st.error().message);
            return false;
        }
        digest.update(chunk);
        total += static_cast<int64_t>(chunk.size());
        if (progress) {
            const auto now = std::chrono::steady_clock::now();
            // The flag lets the first chunk report without relying on the clock, as lastProgress
            // starts at the clock's epoch.
            if (!reported || now - lastProgress > std::chrono::milliseconds(250)) {
                reported = true;
                lastProgress = now;
                progress(total, size);
            }
        }
        // With size 100 and two chunks of 64, the second makes 128 and ends the transfer here.
        if (total > size) {
            stop =
                Error("download: exceeded signed size (" + std::to_string(total) + " > " + std::to_string(size) + ")");
            return false;
        }
        return true;
    };
    auto reply = net::perform(ex);
    // Looked at before the reply, or a refusal by a callback would be reported as a transport
    // error.
    if (stop) return *stop;
    if (!reply) {
        // A reply had begun: the body broke off; otherwise no reply came at all.
        return Error(std::string(statusChecked ? "download read: " : "download: ") + reply.error().message);
    }
    if (reply->status != 200) return Error("download: status " + std::to_string(reply->status));
    const std::string got = digest.finishHex();
    if (!text::equalFoldASCII(got, sha256Hex)) return Error("download: sha256 mismatch (got " + got + ")");
    // Only a short total gets this far, since a larger one has set stop.
    if (total != size)
        return Error("download: size mismatch (" + std::to_string(total) + " != " + std::to_string(size) + ")");
    if (progress) progress(total, size);
    return Status::Ok();
}

}  // namespace qv::desktop::updater
