// Header fields of a request or a reply, kept in arrival order. Names compare without
// regard to ASCII case; values are stored as given (the server turns CR and LF into
// spaces when it writes them, so a value can never start a header of its own).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::http {

class Headers {
public:
    struct Field {
        std::string name;
        std::string value;
    };

    // The first value of name, or empty when there is none.
    std::string_view get(std::string_view name) const;
    bool has(std::string_view name) const;
    std::vector<std::string_view> values(std::string_view name) const;

    // Replaces every value of name by this one (kept at the place of the first).
    void set(std::string_view name, std::string_view value);
    void add(std::string_view name, std::string_view value);
    void remove(std::string_view name);

    const std::vector<Field>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }
    size_t size() const { return fields_.size(); }

private:
    std::vector<Field> fields_;
};

}  // namespace qv::http
