// Sanitiser outputs kept by their input: cleaning is a pure function of the policy and the HTML,
// so a message opened again is served the bytes it was given the first time without parsing it
// again. A hit requires the same mode and byte-for-byte the same input (the hash only finds the
// candidate), so one message's or one mode's output is never served for another.
//
// Thread-safe; bounded by the bytes it holds (inputs and outputs), least recently used first.
// Entries above `maxEntryBytes` are cleaned every time and never kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qv::html {

class SanitizedCache {
public:
    enum class Mode : uint8_t { Mail, MailNoImages };
    using Hasher = std::function<uint64_t(std::string_view)>;

    SanitizedCache(size_t maxBytes, size_t maxEntryBytes, Hasher hasher = {});

    // The output kept for exactly this input and mode, else clean(input) (kept when it fits).
    std::string getOrClean(Mode mode, std::string_view input, const std::function<std::string()>& clean);

    size_t bytes() const;
    size_t entries() const;
    void clear();

private:
    struct Entry {
        uint64_t key = 0;
        Mode mode = Mode::Mail;
        std::string input;
        std::shared_ptr<const std::string> output;
        size_t cost() const { return input.size() + output->size(); }
    };
    uint64_t keyOf(Mode mode, std::string_view input) const;
    void dropLocked(std::list<Entry>::iterator it);

    const size_t maxBytes_, maxEntryBytes_;
    const Hasher hasher_;
    mutable std::mutex mu_;
    std::list<Entry> lru_;  // most recently used first
    std::unordered_multimap<uint64_t, std::list<Entry>::iterator> index_;
    size_t bytes_ = 0;
};

// The process's cache of mail bodies as shown (64 MiB, entries up to 4 MiB).
SanitizedCache& sanitizedMailCache();

}  // namespace qv::html
