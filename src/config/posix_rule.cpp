#include "config/posix_rule.hpp"

#include <date/ptz.h>

namespace qv::config::detail {

class PosixRule {
public:
    explicit PosixRule(const char* text) : zone(text) {}
    Posix::time_zone zone;
};

std::shared_ptr<const PosixRule> readPosixRule(const char* text) {
    try {
        return std::make_shared<const PosixRule>(text);
    } catch (const std::exception&) {
        return nullptr;
    }
}

int64_t posixOffset(const PosixRule& rule, int64_t unixSeconds) {
    return rule.zone.get_info(date::sys_seconds{std::chrono::seconds{unixSeconds}}).offset.count();
}

std::string posixAbbreviation(const PosixRule& rule, int64_t unixSeconds) {
    return rule.zone.get_info(date::sys_seconds{std::chrono::seconds{unixSeconds}}).abbrev;
}

int64_t posixFromLocal(const PosixRule& rule, int64_t localSeconds) {
    const date::local_seconds local{std::chrono::seconds{localSeconds}};
    return rule.zone.to_sys(local, date::choose::earliest).time_since_epoch().count();
}

}  // namespace qv::config::detail
