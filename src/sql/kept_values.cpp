#include "sql/kept_values.hpp"

#include <string_view>

#include "sql/chat_counts.hpp"
#include "sql/link_order.hpp"
#include "sql/mail_counts.hpp"
#include "sql/migrations.hpp"

namespace qv::sql {

namespace {

struct KeptValue {
    std::string_view migration;
    Status (*ensure)(Pool&);
    Status (*drop)(Pool&);
};

constexpr KeptValue kKeptValues[] = {
    {kMailCountsMigration, ensureMailCounts, dropMailCounts},
    {kLinkOrderMigration, ensureLinkOrder, dropLinkOrder},
    {kChatCountsMigration, ensureChatCounts, dropChatCounts},
};

}  // namespace

void ensureKeptValues(Pool& pool) {
    for (const KeptValue& v : kKeptValues) (void)v.ensure(pool);
}

void refillKeptValues(Pool& pool) {
    for (const KeptValue& v : kKeptValues) {
        (void)forgetMigration(pool, v.migration);
        (void)v.ensure(pool);
    }
}

Status dropKeptValues(Pool& pool) {
    for (const KeptValue& v : kKeptValues)
        if (Status st = v.drop(pool); !st) return st;
    return Status::Ok();
}

}  // namespace qv::sql
