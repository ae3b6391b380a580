#include "store/mail/attachment.hpp"

namespace qv::store {}  // namespace qv::store
