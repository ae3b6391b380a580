// The figure programs' percentile: the sample nearest to the rank p of the sorted samples
// (0 when there are none).
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace qv::bench {

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

}  // namespace qv::bench
