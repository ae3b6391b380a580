/*
 * Runs a prepared template definition: walks its node tree and appends the result to the caller's
 * string. Text is copied as it stands and moves the page context forward; the result of an action
 * is escaped for the context reached so far. Values are worked out by pipeline(), command() and
 * arg(), which return false on failure, while node walks return a Flow; in both cases the message
 * waits in err_ until run() hands it back. Nested walks share the output, the error and the call
 * depth, but a called template gets its own Frame of variables. Branches end in settle(), which
 * puts the context back on the prepared track.
 */
#include <boost/container/small_vector.hpp>

#include "tmpl/datefmt.hpp"
#include "tmpl/escape.hpp"
#include "tmpl/set_impl.hpp"

namespace qv::tmpl::detail {

namespace {

// Deep enough for any page; stops runaway recursion before the stack does.
constexpr int kMaxDepth = 1000;

using ArgVec = boost::container::small_vector<Value, 6>;
// Most templates declare a handful of variables: those stay off the heap.
using Vars = boost::container::small_vector<Value, 8>;

// Break and Continue travel up through walk() until a range takes them or a template call ends;
// Fail travels up to run(), with err_ already set.
enum class Flow { Normal, Break, Continue, Fail };

// Slot 0 holds the data the template was called with, so numSlots must be at least 1. The slots
// are sized once and then only assigned, so a pointer to one stays valid while the frame lives.
struct Frame {
    const Definition* def;
    Vars vars;
};

// Gives locate() an address to return for a missing map key, since its nullptr already means that
// the value can't be read in place.
const Value kNull;

// The one argument of a pipeline made of nothing else (no call, no variable declared), as
// {{.Subject}} or {{if $q}}: such a value can be read where it lies.
const Arg* loneTerm(const Pipeline& p) {
    // A declaration has to go through pipeline(), which is what stores the value in its slot.
    if (!p.decl.empty() || p.cmds.size() != 1 || p.cmds[0].args.size() != 1) return nullptr;
    const Arg& a = p.cmds[0].args[0];
    return a.kind == Arg::Kind::Func || a.kind == Arg::Kind::Pipe ? nullptr : &a;
}

// Returns false for an unknown name and leaves out untouched, so that applyChain() can report the
// name.
bool timeField(const ZonedTime& t, std::string_view f, Value& out) {
    if (f == "IsZero") {
        out = Value(isZero(t.t));
        return true;
    }
    if (f == "Unix") {
        out = Value(toUnixSeconds(t.t));
        return true;
    }
    // The two fields above depend on the instant alone; the rest need the time split up in its own
    // zone.
    LocalParts p = localParts(t);
    if (f == "Year") out = Value(p.year);
    else if (f == "Month") out = Value(p.month);
    else if (f == "Day") out = Value(p.day);
    else if (f == "Hour") out = Value(p.hour);
    else if (f == "Minute") out = Value(p.minute);
    else if (f == "Second") out = Value(p.second);
    else if (f == "Weekday") out = Value(p.weekday);
    else if (f == "YearDay") out = Value(p.yearDay);
    else return false;
    return true;
}

class Exec {
public:
    explicit Exec(std::string& out) : out_(out) {}

    // Output written before a failure stays in out_. A Break or Continue that reaches this level
    // just ends the body and is no error.
    Status run(const Definition& d, const Value& data) {
        Frame f{&d, Vars(static_cast<size_t>(d.numSlots))};
        f.vars[0] = data;
        Context c;
        if (walk(d.body, data, f, c) == Flow::Fail) return err_;
        return Status::Ok();
    }

private:
    Flow fail(const Frame& f, int line, const std::string& msg) {
        // Messages that name a function start with "at <" and follow the quoted name after a
        // space; others follow a colon. For example: template: page:12: executing "page": can't
        // evaluate field X in type record.
        bool at = msg.starts_with("at <");
        err_ = Error("template: " + f.def->name + ":" + std::to_string(line) + ": executing \"" + f.def->name + "\"" +
                     (at ? " " : ": ") + msg);
        return Flow::Fail;
    }

    // Anything but Normal skips the remaining nodes and goes to the caller. dot is held by
    // reference, so it must outlive the walk.
    Flow walk(const std::vector<Node>& nodes, const Value& dot, Frame& f, Context& c) {
        for (const auto& n : nodes) {
            Flow fl = node(n, dot, f, c);
            if (fl != Flow::Normal) return fl;
        }
        return Flow::Normal;
    }

    // After a branch, continue from the context worked out at set-up so that the next
    // nodes find their prepared transitions.
    static void settle(const Node& n, const Context& entry, Context& c) {
        // The lookup uses the context before the branch, as that is the key set-up stored the
        // joined result under. Without an entry, c stays as the branch left it.
        if (const Context* j = n.trans.find(entry)) c = *j;
    }

    Flow node(const Node& n, const Value& dot, Frame& f, Context& c) {
        switch (n.kind) {
            case NodeKind::Text: {
                out_ += n.text;
                // The prepared transition spares scanning the text again. For a context that was
                // not prepared, afterText() works the change out here and may end in an error.
                if (const Context* next = n.trans.find(c)) {
                    c = *next;
                } else {
                    std::string why;
                    c = afterText(c, n.text, &why);
                    if (c.state == State::Error) return fail(f, n.line, why);
                }
                return Flow::Normal;
            }
            case NodeKind::Action: {
                if (const Arg* term = loneTerm(*n.pipe)) {
                    // A null result is not yet a failure: the pipeline below evaluates the term
                    // again and either works it out or reports why it can't.
                    if (const Value* in = locate(*term, dot, f)) {
                        escapeValue(out_, nudge(c), *in);
                        c = afterAction(c);
                        return Flow::Normal;
                    }
                }
                Value v;
                if (!pipeline(*n.pipe, dot, f, v, true)) return Flow::Fail;
                // An action that declares variables prints nothing, so the context must not move
                // either.
                if (n.pipe->decl.empty()) {
                    escapeValue(out_, nudge(c), v);
                    c = afterAction(c);
                }
                return Flow::Normal;
            }
            case NodeKind::If:
            case NodeKind::With: {
                // Copied because walking the branch changes c, while settle() needs the context
                // from before it.
                Context entry = c;
                if (const Arg* term = loneTerm(*n.pipe)) {
                    // A variable could be assigned anew inside the body: only If reads one in place.
                    const bool inPlace = n.kind == NodeKind::If || term->kind != Arg::Kind::Var;
                    if (const Value* in = inPlace ? locate(*term, dot, f) : nullptr) {
                        // With makes the value the new dot for its main list; its else list keeps
                        // the outer dot, as both lists of If do.
                        Flow fl = in->truthy() ? walk(n.list, n.kind == NodeKind::With ? *in : dot, f, c)
                                               : walk(n.elseList, dot, f, c);
                        if (fl == Flow::Normal) settle(n, entry, c);
                        return fl;
                    }
                }
                // Holds the value for the whole body, so dot keeps its value in a With on a
                // variable even if the body assigns to that variable.
                Value v;
                if (!pipeline(*n.pipe, dot, f, v, true)) return Flow::Fail;
                Flow fl;
                if (v.truthy()) {
                    fl = walk(n.list, n.kind == NodeKind::With ? v : dot, f, c);
                } else {
                    fl = walk(n.elseList, dot, f, c);
                }
                if (fl == Flow::Normal) settle(n, entry, c);
                return fl;
            }
            case NodeKind::Range:
                return range(n, dot, f, c);
            case NodeKind::Template: {
                // Checked before the call, so 1000 calls can be nested below the top body and the
                // next one fails with an error.
                if (depth_ >= kMaxDepth) {
                    return fail(f, n.line, "exceeded maximum template depth (" + std::to_string(kMaxDepth) + ")");
                }
                Value data;
                if (n.pipe && !pipeline(*n.pipe, dot, f, data, true)) return Flow::Fail;
                const Definition& d = *n.target;
                // A fresh frame: the callee sees the data passed to it, not the caller's
                // variables.
                Frame callee{&d, Vars(static_cast<size_t>(d.numSlots))};
                callee.vars[0] = data;
                Context entry = c;
                ++depth_;
                // c goes in by reference, so the callee's output is escaped for the place of the
                // call and the context moves on with it.
                Flow fl = walk(d.body, data, callee, c);
                --depth_;
                // Break and Continue stop here: a called template can't end or advance a loop of
                // its caller.
                if (fl == Flow::Fail) return fl;
                settle(n, entry, c);
                return Flow::Normal;
            }
            case NodeKind::Break:
                return Flow::Break;
            case NodeKind::Continue:
                return Flow::Continue;
        }
        return Flow::Normal;
    }

    Flow range(const Node& n, const Value& dot, Frame& f, Context& c) {
        Context entry = c;
        // Must live until the loop ends, because list items and map entries inside it are passed
        // to the body by reference as dot.
        Value v;
        // Variables are not set here: they take the items one by one in iterate, not the whole
        // collection.
        if (!pipeline(*n.pipe, dot, f, v, false)) return Flow::Fail;
        const auto& decl = n.pipe->decl;
        auto iterate = [&](const Value& key, const Value& elem) -> Flow {
            // One variable takes the element; two take key and element. Over a list of a and b,
            // two variables get 0 and a, then 1 and b.
            if (decl.size() == 1) f.vars[static_cast<size_t>(decl[0])] = elem;
            if (decl.size() == 2) {
                f.vars[static_cast<size_t>(decl[0])] = key;
                f.vars[static_cast<size_t>(decl[1])] = elem;
            }
            Flow fl = walk(n.list, elem, f, c);
            // Continue has done its work once the body is left, so the loop sees Normal and moves
            // on; Break and Fail stop it.
            return fl == Flow::Continue ? Flow::Normal : fl;
        };
        size_t count = 0;
        Flow fl = Flow::Normal;
        switch (v.kind()) {
            case Value::Kind::List:
                for (const auto& item : v.items()) {
                    // count is both the index from 0 and the number of items started, hence the
                    // increment after use.
                    fl = iterate(Value(static_cast<int64_t>(count++)), item);
                    if (fl != Flow::Normal) break;
                }
                break;
            case Value::Kind::Map:
                for (const auto& [k, item] : v.entries()) {
                    ++count;
                    fl = iterate(Value(k), item);
                    if (fl != Flow::Normal) break;
                }
                break;
            case Value::Kind::Int:
                // The number 3 gives 0, 1 and 2, as key and element alike; zero or a negative
                // number gives no items and so runs the else list.
                for (int64_t i = 0; i < v.integer(); ++i) {
                    ++count;
                    fl = iterate(Value(i), Value(i));
                    if (fl != Flow::Normal) break;
                }
                break;
            // An absent value counts as an empty collection and leads to the else list.
            case Value::Kind::Null:
                break;
            default:
                return fail(f, n.line, std::string("range can't iterate over ") + kindName(v.kind()));
        }
        // Break is not passed on: it ends this loop normally and the context is settled below.
        if (fl == Flow::Fail) return fl;
        // count includes an item whose body broke off, so a Break in the first item doesn't run
        // the else list.
        if (count == 0) {
            fl = walk(n.elseList, dot, f, c);
            // The else list lies outside this loop, so its Break or Continue belongs to an
            // enclosing range.
            if (fl != Flow::Normal) return fl;
        }
        settle(n, entry, c);
        return Flow::Normal;
    }

    // Evaluates a pipeline; declared variables are set unless a range sets them per item.
    bool pipeline(const Pipeline& p, const Value& dot, Frame& f, Value& out, bool setVars) {
        // Points at out, the result of the previous command, and is null for the first one.
        const Value* piped = nullptr;
        Value tmp;
        for (const auto& cmd : p.cmds) {
            if (!command(cmd, dot, f, piped, tmp, p.line)) return false;
            // The command wrote to tmp because it may still have been reading its piped input from
            // out. tmp is then reset, as a moved-from value can't be relied on.
            out = std::move(tmp);
            tmp = Value();
            piped = &out;
        }
        if (setVars) {
            for (int slot : p.decl) f.vars[static_cast<size_t>(slot)] = out;
        }
        return true;
    }

    bool command(const Command& cmd, const Value& dot, Frame& f, const Value* piped, Value& out, int line) {
        // A command has at least one term. If the first is a function, the others are its
        // arguments; a plain value can't take a piped one.
        const Arg& head = cmd.args.front();
        if (head.kind != Arg::Kind::Func) {
            if (piped) {
                fail(f, line, "can't give argument to non-function");
                return false;
            }
            return arg(head, dot, f, out, line);
        }
        // Must come before the arguments are evaluated, or and / or could not stop early.
        if (head.lazy != Lazy::None) return lazy(cmd, dot, f, piped, out, line);
        ArgVec args;
        for (size_t i = 1; i < cmd.args.size(); ++i) {
            args.emplace_back();
            if (!arg(cmd.args[i], dot, f, args.back(), line)) return false;
        }
        // The piped value becomes the last argument: $x | printf "%s" calls printf with "%s" and
        // then $x.
        if (piped) args.push_back(*piped);
        return call(head, args, f, out, line);
    }

    // Checks the number of arguments, so a function can count on its limits, then reads the fields
    // in the head's chain from the result.
    bool call(const Arg& head, const ArgVec& args, Frame& f, Value& out, int line) {
        const Function& fn = *head.fn;
        int n = static_cast<int>(args.size());
        if (n < fn.minArgs || (fn.maxArgs >= 0 && n > fn.maxArgs)) {
            // A negative maxArgs means no upper limit. Limits 2 and 2 read "2", 1 and -1 "at least
            // 1", 1 and 3 "1 to 3".
            std::string want = fn.minArgs == fn.maxArgs ? std::to_string(fn.minArgs)
                               : fn.maxArgs < 0         ? "at least " + std::to_string(fn.minArgs)
                                                : std::to_string(fn.minArgs) + " to " + std::to_string(fn.maxArgs);
            fail(f, line,
                 "at <" + head.name + ">: wrong number of args for " + head.name + ": want " + want + " got " +
                     std::to_string(n));
            return false;
        }
        auto r = fn.fn(Args(args.data(), args.size()));
        if (!r.ok()) {
            fail(f, line, "at <" + head.name + ">: error calling " + head.name + ": " + r.error().message);
            return false;
        }
        out = std::move(r.value());
        return applyChain(out, head.chain, f, line);
    }

    // and / or: operands are evaluated only until the result is known.
    bool lazy(const Command& cmd, const Value& dot, Frame& f, const Value* piped, Value& out, int line) {
        const Arg& head = cmd.args.front();
        // Leaves out the function name itself and counts the piped value, which is tried last.
        size_t n = cmd.args.size() - 1 + (piped ? 1 : 0);
        if (n == 0) {
            fail(f, line, "at <" + head.name + ">: wrong number of args for " + head.name + ": want at least 1 got 0");
            return false;
        }
        bool isAnd = head.lazy == Lazy::And;
        for (size_t i = 1; i <= n; ++i) {
            if (i < cmd.args.size()) {
                if (!arg(cmd.args[i], dot, f, out, line)) return false;
            } else {
                out = *piped;
            }
            // The result is the deciding operand itself, not a bool. Given a falsy operand and
            // then a truthy one, and stops at the first, or at the second; if none decides, the
            // last one stands.
            if (out.truthy() != isAnd) break;
        }
        return applyChain(out, head.chain, f, line);
    }

    // Where a term's value already lies (dot, a variable, a literal, a field of one of them), so
    // that it is read without a copy; null when it has to be worked out (a time's field) or the
    // read fails (arg() then reports why).
    static const Value* locate(const Arg& a, const Value& dot, const Frame& f) {
        const Value* v = nullptr;
        switch (a.kind) {
            case Arg::Kind::Dot:
            case Arg::Kind::Field:
                v = &dot;
                break;
            case Arg::Kind::Var:
                v = &f.vars[static_cast<size_t>(a.slot)];
                break;
            case Arg::Kind::Literal:
                // Returned at once: a chain is not followed on a literal, here or in arg().
                return &a.literal;
            default:
                return nullptr;
        }
        for (const auto& name : a.chain) {
            switch (v->kind()) {
                case Value::Kind::Record:
                    v = v->find(name);
                    // A record must have the field, so this is an error for applyChain() to
                    // report; a map without the key gives null instead.
                    if (!v) return nullptr;
                    break;
                case Value::Kind::Map: {
                    const Value* field = v->find(name);
                    v = field ? field : &kNull;
                    break;
                }
                case Value::Kind::Null:
                    // Null stays null through the remaining names, so a chain below an absent
                    // value is itself absent.
                    break;
                default:
                    return nullptr;
            }
        }
        return v;
    }

    // Copies the value when it can be found in place. Otherwise the switch picks the starting
    // value and applyChain() follows the names again, to read a time's field or report the
    // failure.
    bool arg(const Arg& a, const Value& dot, Frame& f, Value& out, int line) {
        if (const Value* in = locate(a, dot, f)) {
            out = *in;
            return true;
        }
        switch (a.kind) {
            case Arg::Kind::Dot:
                out = dot;
                break;
            case Arg::Kind::Field:
                out = dot;
                break;
            case Arg::Kind::Var:
                out = f.vars[static_cast<size_t>(a.slot)];
                break;
            case Arg::Kind::Literal:
                out = a.literal;
                return true;
            case Arg::Kind::Pipe:
                if (!pipeline(*a.pipe, dot, f, out, true)) return false;
                break;
            case Arg::Kind::Func: {
                // A function named as an argument is called without arguments.
                if (a.lazy != Lazy::None) {
                    fail(f, line,
                         "at <" + a.name + ">: wrong number of args for " + a.name + ": want at least 1 got 0");
                    return false;
                }
                // Returns directly because call() already applies this term's chain; falling
                // through would apply it twice.
                return call(a, ArgVec{}, f, out, line);
            }
        }
        return applyChain(out, a.chain, f, line);
    }

    // Replaces v with the named field at each step. Apart from time fields and error messages it
    // must agree with locate(), which follows the same rules in place.
    bool applyChain(Value& v, const std::vector<std::string>& chain, Frame& f, int line) {
        for (const auto& name : chain) {
            switch (v.kind()) {
                case Value::Kind::Record: {
                    const Value* field = v.find(name);
                    if (!field) {
                        fail(f, line, "can't evaluate field " + name + " in type record");
                        return false;
                    }
                    // The field lies inside v, so it is copied out first; assigning it straight to
                    // v could destroy the source while it is being read.
                    Value next = *field;
                    v = std::move(next);
                    break;
                }
                case Value::Kind::Map: {
                    const Value* field = v.find(name);
                    Value next = field ? *field : Value();
                    v = std::move(next);
                    break;
                }
                case Value::Kind::Null:
                    break;  // an absent value has absent fields
                case Value::Kind::Time: {
                    Value next;
                    if (!timeField(v.time(), name, next)) {
                        fail(f, line, "can't evaluate field " + name + " in type time");
                        return false;
                    }
                    v = std::move(next);
                    break;
                }
                default:
                    fail(f, line, "can't evaluate field " + name + " in type " + kindName(v.kind()));
                    return false;
            }
        }
        return true;
    }

    std::string& out_;
    // Has meaning only after a Fail or a false return.
    Error err_;
    // Counts the template calls now open; the top body is 0.
    int depth_ = 0;
};

}  // namespace

// A definition that set-up marked as unusable is refused before anything is written to out.
Status execute(std::string& out, const Definition& d, const Value& data) {
    if (!d.entryError.empty()) return Error(d.entryError);
    return Exec(out).run(d, data);
}

}  // namespace qv::tmpl::detail
