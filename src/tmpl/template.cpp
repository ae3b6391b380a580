/*
 * Builds a template set from parsed texts and runs definitions out of it. Set::parse first gathers
 * the definitions of the texts, merges them by name, then links the calls to their targets and
 * last has the contexts analysed. That order matters, because merging may destroy a definition and
 * a link made earlier would dangle.
 */
#include "tmpl/template.hpp"

#include <algorithm>

#include "tmpl/parse.hpp"
#include "tmpl/set_impl.hpp"

namespace qv::tmpl {

namespace {

using detail::Definition;
using detail::Node;
using detail::NodeKind;

// True for a body with no nodes as well as for one of blank text. One action or control node makes
// it non-empty, even if it would print nothing.
bool isEmptyBody(const std::vector<Node>& body) {
    return std::all_of(body.begin(), body.end(), [](const Node& n) {
        return n.kind == NodeKind::Text && n.text.find_first_not_of(" \t\r\n") == std::string::npos;
    });
}

// Follows both branches of nested nodes, so a call to an unknown template fails the build even in
// a branch that may not run.
Status resolveCalls(std::vector<Node>& nodes, const detail::SetImpl& set, const Definition& owner) {
    for (auto& n : nodes) {
        if (n.kind == NodeKind::Template) {
            n.target = set.find(n.name);
            if (!n.target) {
                return Error("template: " + owner.name + ":" + std::to_string(n.line) + ": no such template \"" +
                             n.name + "\"");
            }
        }
        if (auto st = resolveCalls(n.list, set, owner); !st) return st;
        if (auto st = resolveCalls(n.elseList, set, owner); !st) return st;
    }
    return Status::Ok();
}

// Adds d to the set under the rules of Set::parse.
Status addDefinition(detail::SetImpl& set, std::unique_ptr<Definition> d) {
    auto it = set.defs.find(d->name);
    if (it == set.defs.end()) {
        set.defs.emplace(d->name, std::move(d));
        return Status::Ok();
    }
    Definition& old = *it->second;
    bool replace = isEmptyBody(old.body) || (old.isBlockDefault && !d->isBlockDefault);
    bool keep = isEmptyBody(d->body) || (d->isBlockDefault && !old.isBlockDefault);
    // Tested before keep, so of two empty definitions the later one stays. Two non-empty
    // {{define}}s, or two non-empty {{block}} defaults, match neither rule and are an error.
    if (replace) {
        it->second = std::move(d);
        return Status::Ok();
    }
    if (keep) return Status::Ok();
    return Error("template: " + set.name + ":" + std::to_string(d->line) + ": multiple definition of template \"" +
                 d->name + "\"");
}

}  // namespace

Result<Set> Set::parse(std::string name, std::span<const std::string_view> texts, const FuncMap& funcs) {
    auto impl = std::make_shared<detail::SetImpl>();
    impl->name = name;
    // Copied before parsing, and the copy is what parseText gets: nodes keep pointers into this
    // table.
    impl->funcs = funcs;
    auto main = std::make_unique<Definition>();
    main->name = name;
    std::vector<std::unique_ptr<Definition>> defs;
    for (auto text : texts) {
        if (auto st = detail::parseText(text, name, impl->funcs, *main, defs); !st) return st.error();
    }
    // Goes in first, so a {{define}} with the set's own name meets the merge rules too and
    // replaces a top level of mere blanks.
    impl->defs.emplace(name, std::move(main));
    for (auto& d : defs) {
        if (auto st = addDefinition(*impl, std::move(d)); !st) return st.error();
    }
    for (auto& [n, d] : impl->defs) {
        if (auto st = resolveCalls(d->body, *impl, *d); !st) return st.error();
    }
    if (auto st = detail::analyseSet(*impl); !st) return st.error();
    return Set(std::move(impl));
}

Result<Set> Set::parse(std::string name, std::string_view text, const FuncMap& funcs) {
    std::string_view one[] = {text};
    return parse(std::move(name), std::span<const std::string_view>(one), funcs);
}

Status Set::execute(std::string& out, std::string_view name, const Value& data) const {
    const Definition* d = impl_->find(name);
    if (!d) return Error("template: no template \"" + std::string(name) + "\" in set \"" + impl_->name + "\"");
    return detail::execute(out, *d, data);
}

// Unlike execute(), gives no partial output on an error.
Result<std::string> Set::render(std::string_view name, const Value& data) const {
    std::string out;
    if (auto st = execute(out, name, data); !st) return st.error();
    return out;
}

bool Set::has(std::string_view name) const { return impl_->find(name) != nullptr; }
const std::string& Set::name() const { return impl_->name; }

}  // namespace qv::tmpl
