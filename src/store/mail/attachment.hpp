// The attachment record: one stored part (file or inline image) as the web API sees it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qv::store {

struct Attachment {
    int64_t ID = 0;
    int64_t MessageID = 0;  // the owner: the message that first brought the content
    std::string Filename;
    std::string ContentType;
    std::string ContentID;  // the row's, or through a link the link's; NULL reads as empty
    int64_t Size = 0;
    std::string StoragePath;             // NULL reads as empty
    std::optional<std::string> Content;  // only the reads that say so; none when the row has NULL
    std::string OwnerEmail;              // only the owner lookups fill it
};

}  // namespace qv::store
