// Chat Markdown to the HTML stored with a message, produced once when the message is written.
//
// The converter is CommonMark with the table, strikethrough, autolink and task-list extensions,
// hard line breaks and alignment written as style attributes; raw HTML is never passed
// through. Links and images the chat policy would refuse lose their element before rendering
// (their text stays), and the result is cleaned with the chat policy (policy.hpp).
//
// Limits: every chat message holds at most kMaxMarkdownBytes of Markdown once trimmed, this
// build's own cap: a person's send, a bot's send, a bot draft's every update and its commit are
// refused past it with 413 kMarkdownTooLong, which names the cap. A table of
// more than kMaxTableCells cells takes the converter-failure path: the text with every "<"
// escaped, cleaned by the policy. So does Markdown whose link and image addresses add up to more
// than kMaxRenderedBytes (one reference definition used thousands of times), or whose HTML
// would: the stored HTML stays within kMaxRenderedBytes plus what the policy adds. Never fails.
//
// Thread use: any number of threads at once. The converter keeps process-wide state while it
// parses inline text, so parsing itself runs one message at a time; rendering and cleaning run
// in parallel.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::chat {

inline constexpr size_t kMaxMarkdownBytes = 32 * 1024;
inline constexpr std::string_view kMarkdownTooLong = "message too long (max 32KB)";
inline constexpr size_t kMaxTableCells = 10000;
inline constexpr size_t kMaxRenderedBytes = 1 << 20;

// Registers the converter's extensions; done at start-up (the first render does it otherwise).
void InitMarkdown();

// The converter's output, not yet cleaned; the escaped-text fallback (cleaned) on failure.
std::string RenderMarkdown(std::string_view markdown);
// RenderMarkdown, then the chat policy.
std::string RenderAndSanitize(std::string_view markdown);

// Whether the pre-scan sends this Markdown down the converter-failure path (a table estimated
// at more than kMaxTableCells cells).
bool TooManyTableCells(std::string_view markdown);

}  // namespace qv::chat
