// The template lexer, parser and context analysis on any text: a text builds a set or fails
// with a "template: " error, and never crashes or hangs. The page function table is the
// one the server parses its templates with, so its names and arities are in play.
#include <string>

#include "fuzz_check.hpp"
#include "tmpl/funcs.hpp"
#include "tmpl/template.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const qv::tmpl::FuncMap funcs = qv::tmpl::templateFuncs();
    std::string_view text = qv::fuzz::bytes(data, size);
    auto set = qv::tmpl::Set::parse("fuzz", text, funcs);
    if (!set) {
        QV_FUZZ_CHECK(set.error().message.rfind("template: ", 0) == 0, set.error().message);
        return 0;
    }
    QV_FUZZ_CHECK(set->has("fuzz"), "the set lacks its own definition");
    return 0;
}
