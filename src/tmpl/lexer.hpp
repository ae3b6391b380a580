// Tokens of a template text (internal to the engine): literal text between actions and
// the tokens inside "{{ }}", with the trim markers "{{- " and " -}}" already applied.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qv::tmpl::detail {

enum class Tok : uint8_t {
    Text,
    LeftDelim,
    RightDelim,
    Identifier,  // function name or keyword
    Field,       // .Name
    Variable,    // $ or $name
    String,      // quoted, text holds the raw token
    RawString,
    Char,
    Number,
    Bool,
    Nil,
    Dot,
    Pipe,
    LeftParen,
    RightParen,
    Declare,  // :=
    Assign,   // =
    Comma,
    EndOfText,
};

struct Token {
    Tok type = Tok::EndOfText;
    std::string_view text;
    int line = 1;
    bool spaceBefore = false;
};

// name is used in error messages ("template: name:line: ...").
Result<std::vector<Token>> lex(std::string_view src, std::string_view name);

}  // namespace qv::tmpl::detail
