#include "store/user.hpp"

namespace qv::store {}  // namespace qv::store
