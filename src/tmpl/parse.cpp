/*
 * Turns one template text into a tree of nodes by recursive descent. parseText() has the text
 * lexed, then a Parser walks the tokens: run() takes the top level, textOrAction() handles one
 * item, and control(), block() and itemList() call each other for nested bodies, while pipeline(),
 * command() and operand() read what stands inside the delimiters. Variables become slot numbers
 * and function names become pointers during this walk, so the list of visible variables, the
 * current definition and the range depth must be right at each step. The first error ends the
 * parse.
 */
#include "tmpl/parse.hpp"

#include <charconv>
#include <cstdlib>

#include "tmpl/builtins.hpp"
#include "tmpl/lexer.hpp"
#include "util/text.hpp"

namespace qv::tmpl::detail {

namespace {

// Go-style unquoting of "..." and '...' literals; raw `...` literals are taken as written.
bool unquote(std::string_view tok, std::string& out) {
    // tok still carries its quotes, so it must be at least two characters long; the opening one
    // picks the rules for the rest.
    char q = tok.front();
    std::string_view body = tok.substr(1, tok.size() - 2);
    if (q == '`') {
        out.assign(body);
        return true;
    }
    out.clear();
    for (size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (++i >= body.size()) return false;
        char e = body[i];
        auto hexRun = [&](size_t n) -> bool {
            if (i + n >= body.size()) return false;
            uint32_t v = 0;
            auto r = std::from_chars(body.data() + i + 1, body.data() + i + 1 + n, v, 16);
            if (r.ptr != body.data() + i + 1 + n) return false;
            i += n;
            if (n == 2) {
                out.push_back(static_cast<char>(v));
            } else {
                text::appendUTF8(out, v);
            }
            return true;
        };
        switch (e) {
            case 'a':
                out.push_back('\a');
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'v':
                out.push_back('\v');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case '\'':
            case '"':
                // Only the quote that encloses the literal may be escaped, so \' fails inside
                // "..." and \" fails inside '...'.
                if (e != q) return false;
                out.push_back(e);
                break;
            case 'x':
                if (!hexRun(2)) return false;
                break;
            case 'u':
                if (!hexRun(4)) return false;
                break;
            case 'U':
                if (!hexRun(8)) return false;
                break;
            default:
                // An octal escape needs exactly three digits and must fit a byte: \101 gives 1*64
                // + 0*8 + 1 = 65, the letter A, while \400 is 256 and fails. i moves on by two
                // here and the loop adds the third step.
                if (e >= '0' && e <= '7' && i + 2 < body.size()) {
                    int v = 0;
                    for (int k = 0; k < 3; ++k) {
                        char d = body[i + static_cast<size_t>(k)];
                        if (d < '0' || d > '7') return false;
                        v = v * 8 + (d - '0');
                    }
                    if (v > 255) return false;
                    out.push_back(static_cast<char>(v));
                    i += 2;
                    break;
                }
                return false;
        }
    }
    return true;
}

// Tries the token as an integer first and as a floating-point number if that doesn't take all of
// it, so 42 becomes an integer and 1.5 a float. out is left untouched when false is returned.
bool parseNumber(std::string_view tok, Value& out) {
    std::string s;
    // Underscores are dropped wherever they stand, so 1_000 reads as 1000.
    for (char c : tok) {
        if (c != '_') s.push_back(c);
    }
    bool neg = false;
    std::string_view d = s;
    if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
        neg = d[0] == '-';
        d.remove_prefix(1);
    }
    int base = 10;
    if (d.size() > 2 && d[0] == '0' && (d[1] == 'x' || d[1] == 'X')) base = 16;
    if (d.size() > 2 && d[0] == '0' && (d[1] == 'o' || d[1] == 'O')) base = 8;
    if (d.size() > 2 && d[0] == '0' && (d[1] == 'b' || d[1] == 'B')) base = 2;
    // std::from_chars doesn't accept a base prefix or a plus sign, so both are gone from digits by
    // now.
    std::string_view digits = base == 10 ? d : d.substr(2);
    // A leading zero means octal only if all digits are below 8: 0755 is 493, but 089 stays
    // decimal, and 0.5 isn't caught because of its point.
    if (base == 10 && digits.size() > 1 && digits[0] == '0' &&
        digits.find_first_not_of("01234567") == std::string_view::npos) {
        base = 8;  // legacy octal 0755
    }
    uint64_t u = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) {
        if (neg) {
            // The negative side reaches one further than the positive: -9223372036854775808 has
            // the magnitude INT64_MAX + 1. Subtracting in unsigned arithmetic wraps to the right
            // bit pattern, where negating a signed value would overflow.
            if (u > static_cast<uint64_t>(INT64_MAX) + 1) return false;
            out = Value(static_cast<int64_t>(0 - u));
        } else {
            if (u > static_cast<uint64_t>(INT64_MAX)) return false;
            out = Value(static_cast<int64_t>(u));
        }
        return true;
    }
    // Tokens with a 0x or 0b prefix must be integers. The others get a second try with strtod,
    // which reads s with its sign and has to use up the whole string.
    if (base != 10 && base != 8) return false;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) return false;
    out = Value(v);
    return true;
}

// One instance serves one token list and one run(). It reads forward only, except that pipeline()
// steps back when a leading variable turns out not to be a declaration.
class Parser {
public:
    Parser(std::vector<Token> toks, std::string_view name, const FuncMap& funcs, Definition& main,
           std::vector<std::unique_ptr<Definition>>& defs)
        : toks_(std::move(toks)), name_(name), funcs_(funcs), main_(main), defs_(defs) {}

    // Picks out {{define}} before textOrAction() can see it, which is what confines definitions to
    // the top level. An {{end}} or {{else}} that arrives here has no opener and is an error. The
    // loop stops only on an EndOfText token, so the token list has to finish with one.
    Status run() {
        beginScope(main_);
        while (peek().type != Tok::EndOfText) {
            if (peek().type == Tok::LeftDelim && peekAt(1).type == Tok::Identifier && peekAt(1).text == "define") {
                if (auto st = parseDefine(); !st) return st;
                continue;
            }
            End end;
            if (auto st = textOrAction(main_.body, end); !st) return st;
            if (end.kind != End::None) return fail("unexpected {{" + std::string(end.word) + "}}", end.line);
        }
        endScope(main_);
        return Status::Ok();
    }

private:
    // Tells the caller of textOrAction() whether the item was a terminator. None means an ordinary
    // item was read and the body goes on; word and line serve the error messages.
    struct End {
        enum Kind { None, End_, Else } kind = None;
        std::string_view word;
        int line = 0;
    };

    struct Var {
        std::string name;
        int slot;
    };

    // These three need a non-empty token list. next() stays on the last token and peekAt() clamps
    // to it, so reading too far yields that token again instead of leaving the vector. The
    // references stay valid during the parse because toks_ isn't changed.
    const Token& peek() const { return toks_[pos_]; }
    const Token& peekAt(size_t k) const { return toks_[std::min(pos_ + k, toks_.size() - 1)]; }
    const Token& next() { return toks_[pos_ < toks_.size() - 1 ? pos_++ : pos_]; }

    Error fail(const std::string& msg, int line) const {
        return Error("template: " + std::string(name_) + ":" + std::to_string(line) + ": " + msg);
    }
    Error unexpected(const Token& t, std::string_view where) const {
        std::string what = t.type == Tok::EndOfText ? "EOF" : "\"" + std::string(t.text) + "\"";
        return fail("unexpected " + what + " in " + std::string(where), t.line);
    }

    // Starts a definition with "$" as its only variable, in slot 0. Callers that interrupt another
    // definition must save def_ and vars_ first, as this overwrites both.
    void beginScope(Definition& d) {
        def_ = &d;
        vars_.clear();
        vars_.push_back(Var{"$", 0});
        d.numSlots = 1;
    }
    void endScope(Definition&) { vars_.clear(); }
    // The slot is the variable's position in vars_. Once a body has closed and its variables are
    // dropped, later ones reuse their slots, so numSlots takes the maximum and not the current
    // count.
    int declare(std::string_view name) {
        int slot = static_cast<int>(vars_.size());
        vars_.push_back(Var{std::string(name), slot});
        def_->numSlots = std::max(def_->numSlots, slot + 1);
        return slot;
    }
    // Searches from the newest entry back, so an inner $x hides an outer one of the same name.
    // Returns -1 for an unknown name.
    int lookupVar(std::string_view name) const {
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
            if (it->name == name) return it->slot;
        }
        return -1;
    }

    // The body gets a scope of its own and can't see variables of the surrounding text.
    // rangeDepth_ needs no saving, unlike in block(), because run() calls this only at top level,
    // where the depth is 0.
    Status parseDefine() {
        int line = next().line;  // {{
        next();                  // define
        const Token& nameTok = next();
        std::string name;
        if ((nameTok.type != Tok::String && nameTok.type != Tok::RawString) || !unquote(nameTok.text, name)) {
            return unexpected(nameTok, "define clause");
        }
        if (next().type != Tok::RightDelim) return fail("unexpected token in define clause", line);
        auto def = std::make_unique<Definition>();
        def->name = name;
        def->line = line;
        Definition* saved = def_;
        // Moved out and put back after the body, so that top-level variables declared before the
        // {{define}} are visible again behind it. An error return skips the restoring, which is
        // harmless since the parse ends there.
        auto savedVars = std::move(vars_);
        beginScope(*def);
        End end;
        if (auto st = itemList(def->body, end); !st) return st;
        if (end.kind != End::End_) return fail("unexpected {{else}} in define clause", end.line);
        vars_ = std::move(savedVars);
        def_ = saved;
        defs_.push_back(std::move(def));
        return Status::Ok();
    }

    // Nodes until {{end}} or {{else}}; the terminator is reported in end.
    Status itemList(std::vector<Node>& out, End& end) {
        while (true) {
            // Catches a body whose {{end}} is missing, and gives a plainer message than
            // textOrAction() would for the same token.
            if (peek().type == Tok::EndOfText) return fail("unexpected EOF", peek().line);
            if (auto st = textOrAction(out, end); !st) return st;
            if (end.kind != End::None) return Status::Ok();
        }
    }

    // Reads one text or one delimited action and appends at most one node to out. For {{end}} and
    // {{else}} it appends nothing and fills end instead; otherwise end stays as the caller passed
    // it, so it must come in as None.
    Status textOrAction(std::vector<Node>& out, End& end) {
        const Token& t = next();
        if (t.type == Tok::Text) {
            Node n;
            n.kind = NodeKind::Text;
            n.line = t.line;
            n.text.assign(t.text);
            out.push_back(std::move(n));
            return Status::Ok();
        }
        if (t.type != Tok::LeftDelim) return unexpected(t, "input");
        const Token& k = peek();
        if (k.type == Tok::Identifier) {
            if (k.text == "end") {
                next();
                // {{end}} is consumed whole, while {{else}} below is left open after its keyword
                // because "if" or "with" may follow.
                if (next().type != Tok::RightDelim) return fail("unexpected token in end", k.line);
                end = End{End::End_, "end", k.line};
                return Status::Ok();
            }
            if (k.text == "else") {
                next();
                end = End{End::Else, "else", k.line};
                return Status::Ok();  // the caller reads what follows "else"
            }
            if (k.text == "if" || k.text == "range" || k.text == "with") return control(out);
            if (k.text == "template") return templateCall(out);
            if (k.text == "block") return block(out);
            if (k.text == "define")
                return fail("unexpected {{define}}: definitions are only allowed at top level", k.line);
            if (k.text == "break" || k.text == "continue") {
                next();
                // The depth counts only ranges within the current definition, so a {{break}}
                // inside a {{block}} can't refer to a range around that block.
                if (rangeDepth_ == 0) return fail("{{" + std::string(k.text) + "}} outside {{range}}", k.line);
                if (next().type != Tok::RightDelim)
                    return fail("unexpected token in {{" + std::string(k.text) + "}}", k.line);
                Node n;
                n.kind = k.text == "break" ? NodeKind::Break : NodeKind::Continue;
                n.line = k.line;
                out.push_back(std::move(n));
                return Status::Ok();
            }
        }
        // No keyword matched, so this is a pipeline, possibly one that declares or assigns a
        // variable. Declarations made here last until the enclosing body ends.
        Node n;
        n.kind = NodeKind::Action;
        n.line = k.line;
        auto p = pipeline("command", Tok::RightDelim, false);
        if (!p.ok()) return p.error();
        n.pipe = std::move(p.value());
        out.push_back(std::move(n));
        return Status::Ok();
    }

    // Parses if, range and with, which share one shape: pipeline, body, optional else part.
    // textOrAction() has only peeked at the keyword, so it is consumed here; the "else if"
    // recursion below relies on the same.
    Status control(std::vector<Node>& out) {
        const Token& kw = next();
        std::string word(kw.text);
        Node n;
        n.kind = word == "if" ? NodeKind::If : word == "range" ? NodeKind::Range : NodeKind::With;
        n.line = kw.line;
        // Two marks give two lifetimes. In {{if $x := .A}}{{$y := 1}}{{else}}...{{end}} with only
        // "$" in scope, mark is 1 and bodyMark 2; the body grows vars_ to 3, the cut to 2 drops $y
        // but keeps $x for the else part, and the cut to 1 drops $x.
        size_t mark = vars_.size();
        auto p = pipeline(word, Tok::RightDelim, n.kind == NodeKind::Range);
        if (!p.ok()) return p.error();
        n.pipe = std::move(p.value());
        if (n.kind == NodeKind::Range) ++rangeDepth_;
        End end;
        size_t bodyMark = vars_.size();
        Status st = itemList(n.list, end);
        // Lowered before the else part is read, so a {{break}} there belongs to an outer range or
        // is an error.
        if (n.kind == NodeKind::Range) --rangeDepth_;
        if (!st) return st;
        vars_.resize(bodyMark);
        if (end.kind == End::Else) {
            // "else if" / "else with" chain into a nested node that takes the final {{end}}.
            if (peek().type == Tok::Identifier && ((n.kind == NodeKind::If && peek().text == "if") ||
                                                   (n.kind == NodeKind::With && peek().text == "with"))) {
                // The nested call consumes the one {{end}} that closes the whole chain, so no
                // further terminator is looked for here. After a range, or with the keywords
                // mixed, "else if" falls to the other branch and fails.
                if (auto st2 = control(n.elseList); !st2) return st2;
            } else {
                if (next().type != Tok::RightDelim) return fail("unexpected token in else", end.line);
                End end2;
                if (auto st2 = itemList(n.elseList, end2); !st2) return st2;
                if (end2.kind != End::End_) return fail("expected end; found {{else}}", end2.line);
            }
        }
        vars_.resize(mark);
        out.push_back(std::move(n));
        return Status::Ok();
    }

    // Only the name is stored; Set::parse looks up the target later, so a template may be called
    // before it is defined.
    Status templateCall(std::vector<Node>& out) {
        const Token& kw = next();
        const Token& nameTok = next();
        Node n;
        n.kind = NodeKind::Template;
        n.line = kw.line;
        if ((nameTok.type != Tok::String && nameTok.type != Tok::RawString) || !unquote(nameTok.text, n.name)) {
            return unexpected(nameTok, "template clause");
        }
        // Without an argument pipe stays unset, which keeps {{template "x"}} distinct from a call
        // with a value.
        if (peek().type != Tok::RightDelim) {
            auto p = pipeline("template clause", Tok::RightDelim, false);
            if (!p.ok()) return p.error();
            n.pipe = std::move(p.value());
        } else {
            next();
        }
        out.push_back(std::move(n));
        return Status::Ok();
    }

    // Produces two things: a definition that holds the body as a default, and a call to it at this
    // place.
    Status block(std::vector<Node>& out) {
        const Token& kw = next();
        const Token& nameTok = next();
        Node call;
        call.kind = NodeKind::Template;
        call.line = kw.line;
        if ((nameTok.type != Tok::String && nameTok.type != Tok::RawString) || !unquote(nameTok.text, call.name)) {
            return unexpected(nameTok, "block clause");
        }
        // Read before the scope is switched, because the argument belongs to the surrounding text
        // and may use its variables. The body itself sees only "$".
        auto p = pipeline("block clause", Tok::RightDelim, false);
        if (!p.ok()) return p.error();
        call.pipe = std::move(p.value());
        auto def = std::make_unique<Definition>();
        def->name = call.name;
        def->line = kw.line;
        def->isBlockDefault = true;
        Definition* saved = def_;
        auto savedVars = std::move(vars_);
        int savedRange = rangeDepth_;
        // The body is a separate definition, so an enclosing {{range}} must not make {{break}}
        // legal in it.
        rangeDepth_ = 0;
        beginScope(*def);
        End end;
        Status st = itemList(def->body, end);
        // The state is put back before st is checked, so it is right on either path.
        rangeDepth_ = savedRange;
        vars_ = std::move(savedVars);
        def_ = saved;
        if (!st) return st;
        if (end.kind != End::End_) return fail("unexpected {{else}} in block clause", end.line);
        // Nested blocks have been added by now, so an inner definition comes before the one around
        // it in defs_.
        defs_.push_back(std::move(def));
        out.push_back(std::move(call));
        return Status::Ok();
    }

    // Reads an optional declaration and then commands separated by "|", and consumes endTok.
    // context only words the errors; allowTwoVars admits the "$i, $v" form, which control() asks
    // for on a range.
    Result<std::unique_ptr<Pipeline>> pipeline(const std::string& context, Tok endTok, bool allowTwoVars) {
        auto p = std::make_unique<Pipeline>();
        p->line = peek().line;
        std::vector<std::string_view> declNames;
        // Declarations: $x := / $x = / $i, $v :=
        if (peek().type == Tok::Variable) {
            // A leading variable may also be a plain value, as in {{$x}} or {{$x | f}}. Only a
            // following := or = settles it, so the position is kept and restored if neither comes.
            size_t save = pos_;
            std::vector<std::string_view> names{next().text};
            if (allowTwoVars && peek().type == Tok::Comma && peekAt(1).type == Tok::Variable) {
                next();
                names.push_back(next().text);
            }
            if (peek().type == Tok::Declare || peek().type == Tok::Assign) {
                p->isAssign = next().type == Tok::Assign;
                declNames = names;
            } else {
                pos_ = save;
            }
        }
        while (true) {
            Command cmd;
            if (auto st = command(cmd, context, endTok); !st) return st.error();
            p->cmds.push_back(std::move(cmd));
            const Token& t = next();
            if (t.type == endTok) break;
            if (t.type != Tok::Pipe) return unexpected(t, context);
        }
        // Names are bound only after the commands have been parsed, so in {{$x := $x}} the right
        // side means an earlier $x and fails if there is none. Assignment needs a variable in
        // scope; := adds a new one even if the name exists.
        if (p->isAssign) {
            for (auto nm : declNames) {
                int slot = lookupVar(nm);
                if (slot < 0) return fail("undefined variable \"" + std::string(nm) + "\"", p->line);
                p->decl.push_back(slot);
            }
        } else {
            for (auto nm : declNames) p->decl.push_back(declare(nm));
        }
        if (p->cmds.size() > 1) {
            // Stages after the first must start with a function: .A | len passes, .A | .B fails.
            // args.front() is valid because command() rejects an empty command.
            for (size_t i = 1; i < p->cmds.size(); ++i) {
                const Arg& first = p->cmds[i].args.front();
                if (first.kind != Arg::Kind::Func) {
                    return fail("non executable command in pipeline stage " + std::to_string(i + 1), p->line);
                }
            }
        }
        return p;
    }

    // Collects operands up to a "|" or endTok and leaves that token for pipeline() to consume.
    Status command(Command& cmd, const std::string& context, Tok endTok) {
        while (true) {
            const Token& t = peek();
            // endTok is tested before the closing tokens below, so ")" ends a parenthesized
            // pipeline but is an error in a plain action, and the right delimiter the other way
            // round.
            if (t.type == Tok::Pipe || t.type == endTok) break;
            if (t.type == Tok::RightDelim || t.type == Tok::RightParen || t.type == Tok::EndOfText) {
                return unexpected(t, context);
            }
            Arg a;
            if (auto st = operand(a); !st) return st;
            cmd.args.push_back(std::move(a));
        }
        if (cmd.args.empty()) return fail("missing value for " + context, peek().line);
        const Arg& first = cmd.args.front();
        // Only a function can take arguments, so {{.A 1}} is refused here, at parse time.
        if (cmd.args.size() > 1 && first.kind != Arg::Kind::Func) {
            return fail("can't give argument to non-function " + describe(first), peek().line);
        }
        // A bare nil can't stand alone but may be an argument, as in eq .A nil. The name tells the
        // written nil from other literals.
        if (first.kind == Arg::Kind::Literal && first.literal.isNull() && cmd.args.size() == 1 && first.name == "nil") {
            return fail("nil is not a command", peek().line);
        }
        return Status::Ok();
    }

    // Names a term for the error message; a field chain of A and B reads ".A.B".
    static std::string describe(const Arg& a) {
        switch (a.kind) {
            case Arg::Kind::Dot:
                return ".";
            case Arg::Kind::Field: {
                std::string s;
                for (const auto& f : a.chain) s += "." + f;
                return s;
            }
            case Arg::Kind::Var:
                return a.name;
            default:
                return a.literal.toString();
        }
    }

    // Reads one term and any fields attached to it. The literal cases don't set a.kind and so rely
    // on its default.
    Status operand(Arg& a) {
        const Token& t = next();
        switch (t.type) {
            case Tok::Identifier: {
                // Unless the caller's table defines them, these get a lazy mark and no function
                // pointer. A caller's own version takes the ordinary path below.
                if (t.text == "and" || t.text == "or") {
                    const Function* user = funcs_.find(t.text);
                    if (!user) {
                        a.kind = Arg::Kind::Func;
                        a.lazy = t.text == "and" ? Lazy::And : Lazy::Or;
                        a.name.assign(t.text);
                        break;
                    }
                }
                const Function* fn = funcs_.find(t.text);
                // The caller's table is searched first, so its functions hide builtins of the same
                // name. The node keeps the pointer, so the table must outlive the nodes.
                if (!fn) fn = builtinFuncs().find(t.text);
                if (!fn) return fail("function \"" + std::string(t.text) + "\" not defined", t.line);
                a.kind = Arg::Kind::Func;
                a.fn = fn;
                a.name.assign(t.text);
                break;
            }
            case Tok::Dot:
                a.kind = Arg::Kind::Dot;
                break;
            case Tok::Field:
                a.kind = Arg::Kind::Field;
                // The token includes its leading dot, which the chain leaves out.
                a.chain.emplace_back(t.text.substr(1));
                break;
            case Tok::Variable: {
                int slot = lookupVar(t.text);
                if (slot < 0) return fail("undefined variable \"" + std::string(t.text) + "\"", t.line);
                a.kind = Arg::Kind::Var;
                a.slot = slot;
                a.name.assign(t.text);
                break;
            }
            case Tok::String:
            case Tok::RawString: {
                std::string s;
                if (!unquote(t.text, s)) return fail("invalid syntax in quoted string " + std::string(t.text), t.line);
                // Every render reads the literal; none shares in owning it.
                a.literalText = Value(std::move(s));
                // literal only points at the string that literalText owns, so the two have to stay
                // together for as long as literal is read.
                a.literal = a.literalText.unowned();
                break;
            }
            case Tok::Char: {
                std::string s;
                if (!unquote(t.text, s) || s.empty())
                    return fail("malformed character constant: " + std::string(t.text), t.line);
                size_t n = text::utf8SequenceLength(s, 0);
                // The literal must be exactly one character. A length of 0 is let through for a
                // single byte, whose value is then taken as it is.
                if (n != s.size() && !(n == 0 && s.size() == 1)) {
                    return fail("malformed character constant: " + std::string(t.text), t.line);
                }
                int64_t cp = static_cast<unsigned char>(s[0]);
                if (n > 1) {
                    // Drops the length bits of the lead byte, then adds six bits per further byte.
                    // For the bytes C3 A9, n is 2: C3 & 1F is 3, and (3 << 6) | 29 hex gives E9,
                    // or 233.
                    cp &= (0xFF >> (n + 1));
                    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
                }
                a.literal = Value(cp);
                break;
            }
            case Tok::Number:
                if (!parseNumber(t.text, a.literal))
                    return fail("bad number syntax: \"" + std::string(t.text) + "\"", t.line);
                break;
            case Tok::Bool:
                a.literal = Value(t.text == "true");
                break;
            case Tok::Nil:
                a.literal = Value();
                a.name = "nil";
                break;
            case Tok::LeftParen: {
                auto p = pipeline("parenthesized pipeline", Tok::RightParen, false);
                if (!p.ok()) return p.error();
                a.kind = Arg::Kind::Pipe;
                a.pipe = std::move(p.value());
                break;
            }
            default:
                return unexpected(t, "operand");
        }
        // Fields chained without a blank: .A.B, $x.A, (pipeline).A
        while (peek().type == Tok::Field && !peek().spaceBefore) {
            // A blank decides the meaning: .A.B is one operand with two chain entries, .A .B is
            // two operands. Functions and literals have no fields to follow, so len.A fails.
            if (a.kind == Arg::Kind::Func || a.kind == Arg::Kind::Literal) {
                return fail("unexpected . after term \"" + std::string(t.text) + "\"", peek().line);
            }
            a.chain.emplace_back(next().text.substr(1));
        }
        return Status::Ok();
    }

    std::vector<Token> toks_;
    size_t pos_ = 0;
    // A view, like the references below it: the caller's objects must live as long as the parser.
    std::string_view name_;
    const FuncMap& funcs_;
    Definition& main_;
    std::vector<std::unique_ptr<Definition>>& defs_;
    // The definition being filled, whose numSlots declare() raises.
    Definition* def_ = nullptr;
    // Variables visible at this point, oldest first; an entry's index equals its slot, so entries
    // may only be removed from the end.
    std::vector<Var> vars_;
    int rangeDepth_ = 0;
};

}  // namespace

// Nodes and definitions finished before an error stay in main and defs, so a caller should drop
// both on failure.
Status parseText(std::string_view src, std::string_view name, const FuncMap& funcs, Definition& main,
                 std::vector<std::unique_ptr<Definition>>& defs) {
    auto toks = lex(src, name);
    if (!toks.ok()) return toks.error();
    return Parser(std::move(toks.value()), name, funcs, main, defs).run();
}

}  // namespace qv::tmpl::detail
