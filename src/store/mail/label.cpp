#include "store/mail/label.hpp"

namespace qv::store {}  // namespace qv::store
