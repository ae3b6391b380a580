// The generated mailbox the mail benchmarks synchronise: plain-text messages with two to six
// addresses, a subject of three to nine words ending in " #<i>", one in three a reply, dated one
// every 7 minutes 13 seconds backwards from 14 December 2026 (message 1 is the newest).
#pragma once

#include <cctype>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace qv::benchmail {

inline std::string benchDate(int i) {
    const time_t t = 1797242400 - static_cast<time_t>(i) * 433;
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    return buf;
}

inline std::string benchMessage(std::mt19937& rng, int i) {
    static const std::vector<std::string> names = {"Ann Lee", "Bob Stone", "Carla Diaz", "Dev Patel", "Eve Moreau",
                                                   "Frank Ngu", "Gita Rao", "Hugo Blanc"};
    static const std::vector<std::string> words = {"quarterly", "report", "meeting", "invoice", "project",
                                                   "update",    "review", "budget",  "draft",   "schedule"};
    std::uniform_int_distribution<size_t> pick(0, names.size() - 1), word(0, words.size() - 1);
    std::uniform_int_distribution<int> nTo(1, 4), nWords(3, 9), bodyLines(10, 60);
    auto addr = [&](size_t k) {
        std::string n = names[k];
        std::string local;
        for (char c : n) local.push_back(c == ' ' ? '.' : static_cast<char>(std::tolower(c)));
        return "\"" + n + "\" <" + local + "@example.org>";
    };
    std::string to;
    for (int k = nTo(rng); k > 0; --k) to += (to.empty() ? "" : ", ") + addr(pick(rng));
    std::string subject;
    for (int k = nWords(rng); k > 0; --k) subject += (subject.empty() ? "" : " ") + words[word(rng)];
    std::string m = "From: " + addr(pick(rng)) + "\nTo: " + to + "\nCc: " + addr(pick(rng)) +
                    "\nSubject: " + subject + " #" + std::to_string(i) + "\nMessage-ID: <bench-" + std::to_string(i) +
                    "@example.org>\n" + (i % 3 == 0 ? "In-Reply-To: <bench-" + std::to_string(i - 1) + "@example.org>\n" : "") +
                    "Date: " + benchDate(i) + "\nMIME-Version: 1.0\n"
                    "Content-Type: text/plain; charset=utf-8\n\n";
    for (int k = bodyLines(rng); k > 0; --k) m += "Line of the message body with some words " + words[word(rng)] + "\n";
    return m;
}

// Messages 1..n from one fixed seed.
inline std::vector<std::string> benchMessages(int n) {
    std::mt19937 rng(11);
    std::vector<std::string> msgs;
    msgs.reserve(n);
    for (int i = 1; i <= n; ++i) msgs.push_back(benchMessage(rng, i));
    return msgs;
}

}  // namespace qv::benchmail
