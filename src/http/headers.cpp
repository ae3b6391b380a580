#include "http/headers.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace qv::http {

std::string_view Headers::get(std::string_view name) const {
    for (const auto& f : fields_)
        if (text::equalFoldASCII(f.name, name)) return f.value;
    return {};
}

bool Headers::has(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(),
                       [&](const Field& f) { return text::equalFoldASCII(f.name, name); });
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& f : fields_)
        if (text::equalFoldASCII(f.name, name)) out.emplace_back(f.value);
    return out;
}

void Headers::set(std::string_view name, std::string_view value) {
    auto first = std::find_if(fields_.begin(), fields_.end(),
                              [&](const Field& f) { return text::equalFoldASCII(f.name, name); });
    if (first == fields_.end()) {
        fields_.push_back({std::string(name), std::string(value)});
        return;
    }
    first->value = std::string(value);
    fields_.erase(
        std::remove_if(first + 1, fields_.end(), [&](const Field& f) { return text::equalFoldASCII(f.name, name); }),
        fields_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
    fields_.push_back({std::string(name), std::string(value)});
}

void Headers::remove(std::string_view name) {
    fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                                 [&](const Field& f) { return text::equalFoldASCII(f.name, name); }),
                  fields_.end());
}

}  // namespace qv::http
