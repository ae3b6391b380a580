#include "store/mail/message.hpp"

namespace qv::store {}  // namespace qv::store
