/*
 * Works out which context the output of parsed template definitions stands in, and reports an
 * error where that cannot be settled. analyseSet walks the definitions through one Analyzer, which
 * passes a Context from node to node, splits it at branches, joins the results and follows
 * template calls into their targets. What it finds is kept in the tree itself, in trans on nodes
 * and in ends on definitions. Errors travel back through err, so a missing Exit means a break or
 * continue only while err is empty.
 */
#include <algorithm>
#include <optional>

#include "tmpl/set_impl.hpp"

namespace qv::tmpl::detail {

namespace {

// Contexts in which break and continue leave one pass over a range body. They are kept apart
// because a continue leads to another pass, while a break goes straight to what follows the loop.
struct LoopExits {
    std::vector<Context> breaks, continues;
};

// A list's exit: a context, or none when every path left through break or continue.
using Exit = std::optional<Context>;

class Analyzer {
public:
    explicit Analyzer(SetImpl& set) : set_(set) {}

    // Exit context of d entered in ctx (memoised per entry context).
    Result<Context> definition(Definition& d, const Context& in) {
        for (auto& e : d.ends) {
            if (e.in != in) continue;
            if (e.inProgress) {
                assumed_.emplace_back(&d, in);
                return e.out;  // a recursive call: assume it leaves the context unchanged
            }
            if (!e.error.empty()) return Error(e.error);
            return e.out;
        }
        // The entry goes in before the walk, so that a recursive call finds it instead of
        // descending for ever. Its out starts equal to in, which is the assumed exit.
        d.ends.push_back(Definition::End{in, in, {}, true});
        // Kept as an index because nested calls may append to d.ends and move its elements.
        size_t idx = d.ends.size() - 1;
        const Definition* savedDef = def_;
        // where() puts def_ into messages, so it has to follow the walk into a callee and be
        // restored for the caller.
        def_ = &d;
        std::string err;
        // No loop is handed on: a break in this body does not reach a range in the calling
        // template.
        Exit f = list(d.body, in, nullptr, err);
        def_ = savedDef;
        auto& e = d.ends[idx];
        e.inProgress = false;
        // The assumption matters only if the exit differs from the entry. A body that calls
        // itself, enters in text and ends inside an attribute value contradicts what its inner
        // call was told.
        if (err.empty() && f && *f != in) {
            for (const auto& [a, ctx] : assumed_) {
                if (a == &d && ctx == in) {
                    err = "template: " + d.name + ":" + std::to_string(d.line) +
                          ": cannot compute output context for template " + d.name;
                    break;
                }
            }
        }
        if (!err.empty()) {
            e.error = err;
            return Error(err);
        }
        e.out = f ? *f : in;
        return e.out;
    }

private:
    std::string where(int line) const {
        return "template: " + (def_ ? def_->name : set_.name) + ":" + std::to_string(line) + ": ";
    }

    // Threads the context through the nodes in order, so that each starts where the one before it
    // ended. An empty list exits in c.
    Exit list(std::vector<Node>& nodes, Context c, LoopExits* loop, std::string& err) {
        for (auto& n : nodes) {
            Exit f = node(n, c, loop, err);
            if (!err.empty() || !f) return f;
            c = *f;
        }
        return c;
    }

    // A side without an exit adds nothing and the other decides alone. A failed join returns none
    // as well, so callers must look at err to tell the two apart.
    Exit joinFlows(Exit a, Exit b, const Node& n, const char* what, std::string& err) {
        if (!a) return b;
        if (!b) return a;
        Context j = join(*a, *b);
        if (j.state == State::Error) {
            err = where(n.line) + "{{" + what + "}} branches end in different contexts: " + a->describe() + ", " +
                  b->describe();
            return std::nullopt;
        }
        return j;
    }

    Exit node(Node& n, const Context& c, LoopExits* loop, std::string& err) {
        switch (n.kind) {
            case NodeKind::Text: {
                std::string why;
                Context out = afterText(c, n.text, &why);
                if (out.state == State::Error) {
                    err = where(n.line) + why;
                    return std::nullopt;
                }
                // Filed under the entry context because one node can be walked in several, as when
                // its definition is called from text and from an attribute.
                n.trans.put(c, out);
                return out;
            }
            case NodeKind::Action: {
                if (!n.pipe->decl.empty()) return c;  // an assignment writes nothing
                Context at = nudge(c);
                // Unknown comes from branches that disagree. In href="{{if
                // .A}}/x{{else}}/x?q={{end}}{{.B}}" one branch ends before the query and the other
                // within it, so .B has no single URL part.
                if (at.urlPart == UrlPart::Unknown &&
                    (at.state == State::URL || at.state == State::CSSDqURL || at.state == State::CSSSqURL ||
                     at.state == State::CSSURL || at.state == State::CSSDqStr || at.state == State::CSSSqStr)) {
                    err = where(n.line) + "action appears in an ambiguous context within a URL";
                    return std::nullopt;
                }
                if (at.state == State::JSRegexp && at.jsCtx == JsCtx::Unknown) {
                    err = where(n.line) + "action appears in an ambiguous JS context";
                    return std::nullopt;
                }
                return afterAction(c);
            }
            case NodeKind::If:
            case NodeKind::With: {
                Exit a = list(n.list, c, loop, err);
                if (!err.empty()) return std::nullopt;
                Exit b = list(n.elseList, c, loop, err);
                if (!err.empty()) return std::nullopt;
                Exit j = joinFlows(a, b, n, n.kind == NodeKind::If ? "if" : "with", err);
                if (j) n.trans.put(c, *j);
                return j;
            }
            case NodeKind::Range: {
                LoopExits exits;
                Exit first = list(n.list, c, &exits, err);
                if (!err.empty()) return std::nullopt;
                // A continue reaches the end of the pass just as the last node does. Testing err
                // after the loop is enough, since joinFlows does not clear it.
                for (const auto& k : exits.continues) first = joinFlows(first, k, n, "range", err);
                if (!err.empty()) return std::nullopt;
                // The body runs again from where it ended: it must end the same way.
                Exit loopEnd = first;
                if (first) {
                    LoopExits again;
                    // A body consisting of <a href=" entered in text ends in a URL. Entered again
                    // from there, its quote closes the value and it ends in a tag, so the join of
                    // the two passes fails.
                    Exit second = list(n.list, *first, &again, err);
                    if (!err.empty()) return std::nullopt;
                    for (const auto& k : again.continues) second = joinFlows(second, k, n, "range", err);
                    for (const auto& k : again.breaks) exits.breaks.push_back(k);
                    loopEnd = joinFlows(first, second, n, "range", err);
                    if (!err.empty()) return std::nullopt;
                }
                for (const auto& k : exits.breaks) loopEnd = joinFlows(loopEnd, k, n, "range", err);
                if (!err.empty()) return std::nullopt;
                // The else list runs in place of the loop, so a break in it belongs to the
                // enclosing range: loop is passed here, not exits.
                Exit none = list(n.elseList, c, loop, err);
                if (!err.empty()) return std::nullopt;
                Exit j = joinFlows(loopEnd, none, n, "range", err);
                if (j) n.trans.put(c, *j);
                return j;
            }
            case NodeKind::Template: {
                // definition() appends to the target's ends, hence the cast. The target must be
                // linked before analysis, as it is dereferenced untested.
                auto* target = const_cast<Definition*>(n.target);
                auto out = definition(*target, c);
                if (!out.ok()) {
                    err = out.error().message;
                    return std::nullopt;
                }
                n.trans.put(c, out.value());
                return out.value();
            }
            case NodeKind::Break:
                if (loop) loop->breaks.push_back(c);
                return std::nullopt;
            case NodeKind::Continue:
                if (loop) loop->continues.push_back(c);
                return std::nullopt;
        }
        return c;
    }

    SetImpl& set_;
    const Definition* def_ = nullptr;
    std::vector<std::pair<const Definition*, Context>> assumed_;
};

// Gathers the names used in template calls at any depth. Repeats are harmless, since the caller
// only asks whether a name occurs.
void collectCalls(const std::vector<Node>& nodes, std::vector<std::string>& names) {
    for (const auto& n : nodes) {
        if (n.kind == NodeKind::Template) names.push_back(n.name);
        collectCalls(n.list, names);
        collectCalls(n.elseList, names);
    }
}

}  // namespace

Status analyseSet(SetImpl& set) {
    std::vector<std::string> called;
    for (auto& [name, d] : set.defs) collectCalls(d->body, called);
    std::vector<std::string> names;
    for (auto& [name, d] : set.defs) names.push_back(name);
    // Sorted so that the error returned first does not depend on the map's order.
    std::sort(names.begin(), names.end());
    Analyzer a(set);
    for (const auto& name : names) {
        Definition* d = set.defs[name].get();
        auto out = a.definition(*d, Context{});
        bool isPartial = std::find(called.begin(), called.end(), name) != called.end();
        if (!out.ok()) {
            // A definition that others call is checked where it is called; on its own it
            // may be a fragment of an attribute or a script.
            if (!isPartial) return out.error();
            d->entryError = out.error().message;
            continue;
        }
        // A wrong end is noted on the definition rather than returned, so the rest of the set is
        // still analysed.
        if (out.value() != Context{}) {
            d->entryError = "template: " + name + ":" + std::to_string(d->line) +
                            ": ends in a non-text context: " + out.value().describe();
        }
    }
    return Status::Ok();
}

}  // namespace qv::tmpl::detail
