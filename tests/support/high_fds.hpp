// Descriptors pushed past FD_SETSIZE: copies of /dev/null held open until every number below
// `floor` is taken, so that the next socket the process (or a child it starts, with `inherit`)
// opens lands above it. Code that waits with select() aborts on such a descriptor.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qv::testing {

class HighDescriptors {
public:
    enum class Children { Inherit, DoNotInherit };

    explicit HighDescriptors(int floor = 1100, Children children = Children::DoNotInherit) {
        rlimit lim{};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        const rlim_t want = static_cast<rlim_t>(floor) + 4096;  // room for the test's own sockets
        if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
            if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want)
                throw std::runtime_error("open-file hard limit " + std::to_string(lim.rlim_max) + " below " +
                                         std::to_string(want));
            lim.rlim_cur = want;
            ::setrlimit(RLIMIT_NOFILE, &lim);
        }
        const int flags = O_RDONLY | (children == Children::Inherit ? 0 : O_CLOEXEC);
        for (;;) {
            const int fd = ::open("/dev/null", flags);
            if (fd < 0) throw std::runtime_error("cannot open /dev/null");
            held_.push_back(fd);
            if (fd >= floor - 1) break;
        }
    }
    ~HighDescriptors() {
        for (int fd : held_) ::close(fd);
    }
    HighDescriptors(const HighDescriptors&) = delete;
    HighDescriptors& operator=(const HighDescriptors&) = delete;

private:
    std::vector<int> held_;
};

}  // namespace qv::testing
