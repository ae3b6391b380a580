// Entry point. Until the server assembly lands this runs the start-up checks: it loads the
// configuration in its layers and refuses an unusable session secret, as the server will.
#include <cstdio>

#include "config/cluster.hpp"
#include "config/config.hpp"
#include "util/log.hpp"

int main(int argc, char** argv) {
    using namespace qv;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--version") {
            printf("%s\n", config::Version.c_str());
            return 0;
        }
    }
    auto cfg = config::Load();
    auto cluster = config::LoadCluster();
    log::printf("Quorvane {} (store: {}, cluster role {} shard {}/{})", config::Version,
                cfg->DBName == "sqlite" ? "SQLite " + cfg->SQLitePath : "MariaDB/MySQL " + cfg->DBHost,
                cluster.Role, cluster.ShardIndex, cluster.ShardCount);
    if (auto err = cfg->ValidateJWTSecret()) {
        log::printf("refusing to start: {}", err->message());
        return 1;
    }
    log::printf("start-up checks passed");
    return 0;
}
