/*
 * Splits a template text into tokens in a single forward pass. run() alternates between literal
 * text, handed to emitText(), and actions, handed to action(), which reads up to the closing
 * delimiter and leaves pos_ just behind it. A trim marker at the start of an action shortens the
 * text before it at once; one at the end sets trimNext_, which the next emitText() uses up. Token
 * texts are views into the source, and the first error ends the pass.
 */
#include "tmpl/lexer.hpp"

#include <algorithm>

namespace qv::tmpl::detail {

namespace {

bool isActionSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes from 0x80 up count as word characters, so names in UTF-8 stay in one piece. The cast is
// needed because char may be signed, which would make those bytes negative.
bool isAlnumUnderscore(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

class Lexer {
public:
    Lexer(std::string_view src, std::string_view name) : src_(src), name_(name) {}

    Result<std::vector<Token>> run() {
        while (pos_ < src_.size()) {
            size_t open = src_.find("{{", pos_);
            if (open == std::string_view::npos) {
                emitText(src_.substr(pos_));
                pos_ = src_.size();
                break;
            }
            // The minus is a trim marker only with a blank after it: "{{- 3}}" trims and holds 3,
            // while "{{-3}}" holds the number -3.
            bool trimLeft = open + 3 < src_.size() && src_[open + 2] == '-' && isActionSpace(src_[open + 3]);
            std::string_view text = src_.substr(pos_, open - pos_);
            if (trimLeft) {
                while (!text.empty() && isActionSpace(text.back())) text.remove_suffix(1);
            }
            emitText(text);
            // Skips the braces and, when trimming, the minus and one blank; action() passes over
            // further blanks itself.
            pos_ = open + 2 + (trimLeft ? 2 : 0);
            if (auto st = action(open); !st) return st.error();
        }
        tokens_.push_back(Token{Tok::EndOfText, {}, lineAt(src_.size()), false});
        // Moves the tokens out of the member, so a Lexer can run only once.
        return std::move(tokens_);
    }

private:
    // Counts line feeds onward from the last position asked for, so the whole text is scanned only
    // once. The count does not go back: positions should be asked for in rising order.
    int lineAt(size_t p) {
        while (lineScan_ < p && lineScan_ < src_.size()) {
            if (src_[lineScan_] == '\n') ++line_;
            ++lineScan_;
        }
        return line_;
    }

    Error fail(const std::string& msg, size_t at) {
        return Error("template: " + std::string(name_) + ":" + std::to_string(lineAt(at)) + ": " + msg);
    }

    void emitText(std::string_view t) {
        // The flag is cleared even when the text is empty or all blanks, so a trim marker does not
        // reach past the next action.
        if (trimNext_) {
            size_t k = 0;
            while (k < t.size() && isActionSpace(t[k])) ++k;
            t.remove_prefix(k);
            trimNext_ = false;
        }
        // Since t is a view into src_, the pointer difference gives its offset, and the line is
        // that of the first character left after trimming. Empty text makes no token.
        if (!t.empty())
            tokens_.push_back(Token{Tok::Text, t, lineAt(static_cast<size_t>(t.data() - src_.data())), false});
    }

    void push(Tok type, size_t start, size_t end, bool space) {
        tokens_.push_back(Token{type, src_.substr(start, end - start), lineAt(start), space});
    }

    // At a right delimiter (with or without trim marker)? Sets the length to skip.
    bool atRightDelim(size_t p, size_t& len, bool& trim) {
        // The marker is exactly four characters: one blank, the minus and the braces. Earlier
        // blanks are skipped one by one in action(), so "x  -}}" matches at the second blank.
        if (p + 3 < src_.size() && isActionSpace(src_[p]) && src_[p + 1] == '-' && src_.substr(p + 2, 2) == "}}") {
            len = 4;
            trim = true;
            return true;
        }
        if (src_.substr(p, 2) == "}}") {
            len = 2;
            trim = false;
            return true;
        }
        return false;
    }

    // Expects pos_ just behind the opening delimiter and its trim marker; open is the position of
    // the delimiter itself, used for its token and in errors.
    Status action(size_t open) {
        // A comment fills the whole action.
        size_t p = pos_;
        // A comment leaves no tokens, not even delimiters, but its trim markers still work. It
        // must begin right here: a blank before it, beyond the one a trim marker takes, leads to
        // the ordinary token loop.
        if (src_.substr(p, 2) == "/*") {
            size_t end = src_.find("*/", p + 2);
            if (end == std::string_view::npos) return fail("unclosed comment", open);
            p = end + 2;
            size_t len = 0;
            bool trim = false;
            if (!atRightDelim(p, len, trim)) return fail("comment ends before closing delimiter", open);
            pos_ = p + len;
            trimNext_ = trim;
            return Status::Ok();
        }
        push(Tok::LeftDelim, open, open + 2, false);
        int parens = 0;
        bool space = false;
        while (true) {
            if (pos_ >= src_.size()) return fail("unclosed action", open);
            size_t len = 0;
            bool trim = false;
            // Tested before blanks are skipped, because the trimming form begins with a blank.
            // Inside parentheses the braces do not close the action and are reported below.
            if (parens == 0 && atRightDelim(pos_, len, trim)) {
                push(Tok::RightDelim, pos_, pos_ + len, space);
                pos_ += len;
                trimNext_ = trim;
                return Status::Ok();
            }
            char c = src_[pos_];
            size_t start = pos_;
            if (isActionSpace(c)) {
                ++pos_;
                // Remembered for the next token only: ".A .B" and ".A.B" give the same two Field
                // tokens, told apart by spaceBefore on the second.
                space = true;
                continue;
            }
            if (src_.substr(pos_, 2) == "}}") return fail("unexpected right delim in parenthesised pipeline", pos_);
            switch (c) {
                case '|':
                    push(Tok::Pipe, start, ++pos_, space);
                    break;
                case ',':
                    push(Tok::Comma, start, ++pos_, space);
                    break;
                case '(':
                    ++parens;
                    push(Tok::LeftParen, start, ++pos_, space);
                    break;
                case ')':
                    // Catches a closing parenthesis without an opening one; the opposite case
                    // shows up when the action tries to end with parens above zero.
                    if (--parens < 0) return fail("unexpected right paren", start);
                    push(Tok::RightParen, start, ++pos_, space);
                    break;
                case '=':
                    push(Tok::Assign, start, ++pos_, space);
                    break;
                case ':':
                    if (src_.substr(pos_, 2) != ":=") return fail("expected :=", start);
                    pos_ += 2;
                    push(Tok::Declare, start, pos_, space);
                    break;
                case '"':
                case '`':
                case '\'': {
                    if (auto st = quoted(c); !st) return st;
                    push(c == '"' ? Tok::String : c == '`' ? Tok::RawString : Tok::Char, start, pos_, space);
                    break;
                }
                // A lone "$" is a Variable too, since the name after it may be empty.
                case '$':
                    ++pos_;
                    while (pos_ < src_.size() && isAlnumUnderscore(src_[pos_])) ++pos_;
                    push(Tok::Variable, start, pos_, space);
                    break;
                // A point begins three kinds of token: ".5" is a Number, ".Name" a Field, and
                // anything else leaves a lone Dot.
                case '.':
                    if (pos_ + 1 < src_.size() && isDigit(src_[pos_ + 1])) {
                        if (auto st = number(); !st) return st;
                        push(Tok::Number, start, pos_, space);
                        break;
                    }
                    ++pos_;
                    if (pos_ < src_.size() && isAlnumUnderscore(src_[pos_])) {
                        while (pos_ < src_.size() && isAlnumUnderscore(src_[pos_])) ++pos_;
                        push(Tok::Field, start, pos_, space);
                    } else {
                        push(Tok::Dot, start, pos_, space);
                    }
                    break;
                default:
                    // A sign belongs to a number only when a digit or point follows; otherwise it
                    // ends as an unrecognized character.
                    if (isDigit(c) || ((c == '-' || c == '+') && pos_ + 1 < src_.size() &&
                                       (isDigit(src_[pos_ + 1]) || src_[pos_ + 1] == '.'))) {
                        if (auto st = number(); !st) return st;
                        push(Tok::Number, start, pos_, space);
                    } else if (isAlnumUnderscore(c)) {
                        while (pos_ < src_.size() && isAlnumUnderscore(src_[pos_])) ++pos_;
                        std::string_view word = src_.substr(start, pos_ - start);
                        Tok t = word == "true" || word == "false" ? Tok::Bool
                                : word == "nil"                   ? Tok::Nil
                                                                  : Tok::Identifier;
                        push(t, start, pos_, space);
                    } else {
                        return fail(std::string("unrecognized character in action: '") + c + "'", start);
                    }
            }
            space = false;
        }
    }

    // Moves pos_ behind the closing quote. The token keeps its quotes and escapes undecoded; raw
    // strings may span lines and take a backslash literally.
    Status quoted(char q) {
        size_t start = pos_++;
        while (true) {
            if (pos_ >= src_.size()) return fail("unterminated quoted string", start);
            char c = src_[pos_];
            if (q != '`' && c == '\\') {
                // Steps over the escaped character so that \" does not end the string. This can go
                // past the end of the text, which the size check at the top of the loop catches.
                pos_ += 2;
                continue;
            }
            if (q != '`' && c == '\n') return fail("unterminated quoted string", start);
            ++pos_;
            if (c == q) return Status::Ok();
        }
    }

    // Only finds where the number ends, without checking its form: "12ab" is one Number token. A
    // sign inside is taken after an exponent letter, so "1e+3" is one token but "1+3" becomes "1"
    // and "+3".
    Status number() {
        size_t start = pos_;
        if (src_[pos_] == '+' || src_[pos_] == '-') ++pos_;
        while (pos_ < src_.size()) {
            char c = src_[pos_];
            if (isAlnumUnderscore(c) || c == '.') {
                ++pos_;
            } else if ((c == '+' || c == '-') && (src_[pos_ - 1] == 'e' || src_[pos_ - 1] == 'E' ||
                                                  src_[pos_ - 1] == 'p' || src_[pos_ - 1] == 'P')) {
                ++pos_;
            } else {
                break;
            }
        }
        if (pos_ == start) return fail("bad number syntax", start);
        return Status::Ok();
    }

    std::string_view src_, name_;
    size_t pos_ = 0;
    bool trimNext_ = false;
    std::vector<Token> tokens_;
    size_t lineScan_ = 0;
    int line_ = 1;
};

}  // namespace

// The tokens point into src, which must outlive them; name is needed only during the call.
Result<std::vector<Token>> lex(std::string_view src, std::string_view name) { return Lexer(src, name).run(); }

}  // namespace qv::tmpl::detail
