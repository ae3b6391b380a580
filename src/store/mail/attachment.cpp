#include "store/mail/attachment.hpp"

#include <nlohmann/json.hpp>

namespace qv::store {

nlohmann::ordered_json toJSON(const Attachment& a) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = a.ID;
    j["message_id"] = a.MessageID;
    j["filename"] = a.Filename;
    j["content_type"] = a.ContentType;
    j["content_id"] = a.ContentID;
    j["size"] = a.Size;
    j["storage_path"] = a.StoragePath;
    return j;
}

}  // namespace qv::store
