/*
 * Runs one operation at a time over a fixed table of kept values, in table order. Ensuring and
 * refilling ignore each result and go on to the next value, while the two copy operations stop at
 * the first error.
 */
#include "sql/kept_values.hpp"

#include <string_view>

#include "sql/chat_counts.hpp"
#include "sql/kept_by_triggers.hpp"
#include "sql/link_order.hpp"
#include "sql/mail_counts.hpp"
#include "sql/migrations.hpp"

namespace qv::sql {

namespace {

struct KeptValue {
    std::string_view migration;
    Status (*ensure)(Pool&);
    Result<KeptSpec> (*spec)(Pool&);
};

constexpr KeptValue kKeptValues[] = {
    {kMailCountsMigration, ensureMailCounts, [](Pool& p) -> Result<KeptSpec> { return mailCountsSpec(p); }},
    {kLinkOrderMigration, ensureLinkOrder, linkOrderSpec},
    {kChatCountsMigration, ensureChatCounts, [](Pool& p) -> Result<KeptSpec> { return chatCountsSpec(p); }},
};

// Each call builds the specs anew: linkOrderSpec looks for its column, so steps made before the
// copy can add it and those made after leave it out.
template <class Step>
Status eachSpec(Pool& pool, Step&& step) {
    for (const KeptValue& v : kKeptValues) {
        auto spec = v.spec(pool);
        if (!spec) return spec.error();
        if (Status st = step(pool, *spec); !st) return st.error().wrap(v.migration);
    }
    return Status::Ok();
}

}  // namespace

void ensureKeptValues(Pool& pool) {
    for (const KeptValue& v : kKeptValues) (void)v.ensure(pool);
}

void refillKeptValues(Pool& pool) {
    // ensureMailCounts and ensureLinkOrder skip the fill while their record stands, so forgetting
    // comes first.
    for (const KeptValue& v : kKeptValues) {
        (void)forgetMigration(pool, v.migration);
        (void)v.ensure(pool);
    }
}

Status shapeKeptValuesForCopy(Pool& pool) { return eachSpec(pool, shapeKeptForCopy); }

Status rearmKeptValues(Pool& pool) { return eachSpec(pool, rearmKept); }

}  // namespace qv::sql
