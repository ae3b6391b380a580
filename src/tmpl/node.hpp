// Parse tree of a template set (internal to the engine).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tmpl/context.hpp"
#include "tmpl/funcmap.hpp"
#include "tmpl/value.hpp"

namespace qv::tmpl::detail {

struct Pipeline;
struct Definition;

enum class Lazy : uint8_t { None, And, Or };

struct Arg {
    enum class Kind : uint8_t { Dot, Field, Var, Func, Literal, Pipe };
    Kind kind = Kind::Literal;
    int slot = -1;                   // Var
    const Function* fn = nullptr;    // Func
    Lazy lazy = Lazy::None;          // builtin and/or: arguments evaluated on demand
    std::string name;                // Func or Var name, for messages
    std::vector<std::string> chain;  // fields read after the term (.A.B)
    Value literal;                   // Literal (a text one reads literalText without owning it)
    Value literalText;               // owns a text literal's characters
    std::unique_ptr<Pipeline> pipe;  // Pipe
};

struct Command {
    std::vector<Arg> args;
};

struct Pipeline {
    int line = 0;
    std::vector<int> decl;  // variable slots written by ":=" or "="
    bool isAssign = false;  // "=" rather than ":="
    std::vector<Command> cmds;
};

// What each context-changing node turns its entry context into, filled at set-up.
struct TransCache {
    std::vector<std::pair<Context, Context>> entries;
    const Context* find(const Context& in) const {
        for (const auto& [a, b] : entries) {
            if (a == in) return &b;
        }
        return nullptr;
    }
    void put(const Context& in, const Context& out) {
        for (auto& [a, b] : entries) {
            if (a == in) {
                b = out;
                return;
            }
        }
        entries.emplace_back(in, out);
    }
};

enum class NodeKind : uint8_t { Text, Action, If, Range, With, Template, Break, Continue };

struct Node {
    NodeKind kind = NodeKind::Text;
    int line = 0;
    std::string text;                // Text
    std::unique_ptr<Pipeline> pipe;  // Action, If, Range, With, Template (may be null)
    std::vector<Node> list, elseList;
    std::string name;  // Template: the called definition
    const Definition* target = nullptr;
    TransCache trans;
};

struct Definition {
    std::string name;
    std::vector<Node> body;
    int numSlots = 1;  // slot 0 is "$"
    int line = 1;
    bool isBlockDefault = false;
    // Analysis of the body per entry context: the exit context, or why it cannot be escaped.
    struct End {
        Context in, out;
        std::string error;
        bool inProgress = false;
    };
    std::vector<End> ends;
    std::string entryError;  // why the definition cannot be executed on its own
};

}  // namespace qv::tmpl::detail
