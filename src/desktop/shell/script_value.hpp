// Page messages as JSON, read from the script values WebKit hands the shell. Main thread (the
// values belong to their context); plain functions.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json_fwd.hpp>

typedef struct _JSCValue JSCValue;

namespace qv::desktop::shell {

// Texts longer than this many UTF-16 code units are read a slice at a time.
inline constexpr size_t kScriptTextSlice = size_t{1} << 20;

// A message as JSON, read from the value itself: a file's tens of megabytes of base64 never pass
// through JSON text and its parser. Values follow JSON.stringify (undefined and functions
// skipped in objects, null in lists; NaN and infinities null; toJSON honoured through the
// engine's own stringify); discarded when nested deeper than 100.
nlohmann::json fromScriptValue(JSCValue* v, size_t slice = kScriptTextSlice);

// A text value as UTF-8, embedded NULs included and a lone surrogate half as U+FFFD (the engine's
// own conversion would end the text there). A long text is converted in slices of about `slice`
// code units, never splitting a surrogate pair, so the engine's copy and its conversion buffer
// stay small and reused instead of three times the text in fresh pages.
std::string scriptText(JSCValue* v, size_t slice = kScriptTextSlice);

}  // namespace qv::desktop::shell
