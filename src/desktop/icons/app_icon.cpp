/*
 * Appends ".png" to the slug, looks that name up in the embedded tree and returns a view of the
 * bytes found.
 */
#include "desktop/icons/app_icon.hpp"

#include <string>

#include "embedded/app_icons.hpp"

namespace qv::desktop {

std::string_view AppIconPNG(std::string_view slug) {
    const auto& tree = embedded::app_icons();
    if (const auto* f = tree.find(std::string(slug) + ".png")) return f->data;
    return tree.find("mail.png")->data;
}

}  // namespace qv::desktop
