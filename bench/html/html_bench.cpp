// Mail sanitiser throughput on a 1 MB newsletter-like letter (nested layout tables, inline
// styles, tracked links and remote images, entities), both display ways, plus the parse alone
// for comparison.
#include <benchmark/benchmark.h>

#include <string>

#include "html/html.hpp"
#include "html/policy.hpp"

namespace {

// Repeats one block until the text reaches 1 MiB (1,048,576 bytes), so the result exceeds that by
// less than one block plus the closing tags. The block mixes ordinary layout with an onclick
// attribute, a comment, a script and a one-pixel image, so the sanitiser meets both plain and
// active content on every repetition.
std::string newsletter() {
    static const std::string block = R"HTML(<table width="600" cellpadding="0" cellspacing="0" border="0" align="center" style="margin:0 auto;background:#ffffff;border-collapse:collapse">
<tr><td class="header" style="padding:20px 24px;font-family:Arial,Helvetica,sans-serif;font-size:14px;line-height:20px;color:#333333">
<a href="https://news.example.com/track?id=12345&amp;u=abc&amp;utm_source=mail" target="_blank" onclick="track()"><img src="https://img.example.com/banner.png" width="600" height="120" alt="Weekly banner" style="display:block;border:0;outline:none"></a>
<h2 style="margin:0 0 10px;font-size:22px;color:#111111">Weekly digest &mdash; top stories &amp; more</h2>
<p style="margin:0 0 12px">Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud exercitation ullamco laboris nisi ut aliquip ex ea commodo consequat.</p>
<p><font face="Arial" size="2" color="#666666">Read more at <a href="https://news.example.com/story/1?ref=mail">our site</a> &amp; share with friends &#8212; it&#39;s free.</font></p>
<div style="background:url(https://img.example.com/bg.png) no-repeat;padding:8px"><span class="cta" style="display:inline-block;padding:10px 16px;background:#0a66c2;color:#fff;border-radius:4px">Open the app</span></div>
<ul><li>First item with <b>bold</b> and <i>italic</i></li><li>Second item with <code>code</code></li></ul>
<img src="https://track.example.com/open.gif?u=abc" width="1" height="1" alt="">
</td></tr></table>
<!-- spacer --><script>var x = 1;</script>
)HTML";
    std::string s = "<html><head><style>.x{color:red}</style></head><body>";
    while (s.size() < (1u << 20)) s += block;
    s += "</body></html>";
    return s;
}

// The letter is built before the loop, so only the sanitiser is timed.
void BM_SafeHTMLWithCID(benchmark::State& state) {
    const std::string in = newsletter();
    // The map has one entry, but the letter contains no cid: reference, so the figure covers
    // remote images rather than inline ones. DoNotOptimize keeps the unused result from being
    // optimised away.
    for (auto _ : state) benchmark::DoNotOptimize(qv::html::safeHTMLWithCID(in, {{"<logo.png>", 1}}));
    // Counts input bytes at the letter's real size, not the nominal 1 MB, so the throughput stays
    // right if the block changes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_SafeHTMLWithCID)->Unit(benchmark::kMillisecond);

// Uses the same input as the benchmark above, so the two times can be compared directly.
void BM_SafeHTMLNoImages(benchmark::State& state) {
    const std::string in = newsletter();
    for (auto _ : state) benchmark::DoNotOptimize(qv::html::safeHTMLNoImages(in));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_SafeHTMLNoImages)->Unit(benchmark::kMillisecond);

// The empty policy keeps text only: close to the cost of parsing and walking alone.
void BM_ParseAndWalkOnly(benchmark::State& state) {
    const std::string in = newsletter();
    // Default constructed, with no rule added, and made outside the loop so that its construction
    // is not timed.
    const qv::html::Policy textOnly;
    for (auto _ : state) benchmark::DoNotOptimize(qv::html::Sanitize(textOnly, in));
    // Input bytes again, although the output is much smaller; that keeps this rate comparable with
    // the other two.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_ParseAndWalkOnly)->Unit(benchmark::kMillisecond);

}  // namespace
