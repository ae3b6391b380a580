// The cluster status report (/api/admin/cluster): this node's placement, every registered node
// with its age, the shard table with failovers and the settings warnings, as the answering
// node's registry view shows them. Administrators only (403 "admin only").
//
// Thread-safe: reads the store and the placement, which is fixed at start.
#pragma once

#include <memory>

#include "config/cluster.hpp"
#include "http/handler.hpp"
#include "util/time.hpp"
#include "web/reply.hpp"

namespace qv::store {
class Handle;
}

namespace qv::web {

class AdminClusterHandler {
public:
    AdminClusterHandler(std::shared_ptr<store::Handle> store, config::ClusterConfig cluster,
                        std::shared_ptr<const Clock> clock);

    Result<Reply> ClusterStatus(http::Request& r) const;

private:
    std::shared_ptr<store::Handle> store_;
    const config::ClusterConfig cluster_;
    std::shared_ptr<const Clock> clock_;
};

}  // namespace qv::web
