/*
 * Decodes one PNG held in memory and makes a separately scaled copy for each entry of kIconSizes.
 * decodeIconPNG pulls the bytes through readPng into one full-size cairo surface; scaled draws
 * that onto a surface of the wanted size, whose pixels straightRGBA unpacks into plain bytes. The
 * surfaces belong to the call and are destroyed before it returns.
 */
#include "desktop/shell/icon_pixels.hpp"

#include <cairo.h>

#include <cstring>

namespace qv::desktop::shell {

namespace {

struct PngReader {
    std::string_view data;
    size_t at = 0;
};

// Hands cairo exactly `length` bytes or none: empty or truncated input ends in
// CAIRO_STATUS_READ_ERROR, which decodeIconPNG reports as "not a PNG".
cairo_status_t readPng(void* closure, unsigned char* out, unsigned int length) {
    auto* r = static_cast<PngReader*>(closure);
    if (r->data.size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(out, r->data.data() + r->at, length);
    r->at += length;
    return CAIRO_STATUS_SUCCESS;
}

// Cairo keeps premultiplied native-endian ARGB; window managers take straight RGBA.
IconImage straightRGBA(cairo_surface_t* s) {
    cairo_surface_flush(s);
    IconImage out;
    out.width = cairo_image_surface_get_width(s);
    out.height = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    out.rgba.resize(static_cast<size_t>(out.width) * out.height * 4);
    uint8_t* to = out.rgba.data();
    for (int y = 0; y < out.height; ++y) {
        // Cairo may pad its rows, so each one is found by the stride, while the output is packed.
        const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
        for (int x = 0; x < out.width; ++x, to += 4) {
            const uint32_t p = row[x];
            const uint32_t a = p >> 24;
            // Divides the alpha back out, rounding to nearest: alpha 128 with a stored 64 gives
            // (64 * 255 + 64) / 128 = 128. Alpha 0 gives 0 instead of a division by zero.
            auto straight = [a](uint32_t c) { return static_cast<uint8_t>(a ? (c * 255 + a / 2) / a : 0); };
            to[0] = straight((p >> 16) & 0xff);
            to[1] = straight((p >> 8) & 0xff);
            to[2] = straight(p & 0xff);
            to[3] = static_cast<uint8_t>(a);
        }
    }
    return out;
}

IconImage scaled(cairo_surface_t* full, int width, int height, int side) {
    // An image that fits in both directions keeps its size: 40 × 40 stays so for 48, but is drawn
    // at scale 0.8 for 32.
    const int w = width <= side && height <= side ? width : side;
    const int h = width <= side && height <= side ? height : side;
    cairo_surface_t* dst = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(dst);
    cairo_scale(cr, static_cast<double>(w) / width, static_cast<double>(h) / height);
    cairo_set_source_surface(cr, full, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_destroy(cr);
    IconImage out = straightRGBA(dst);
    cairo_surface_destroy(dst);
    return out;
}

}  // namespace

IconPixels decodeIconPNG(std::string_view png) {
    IconPixels out;
    PngReader reader{png};
    cairo_surface_t* full = cairo_image_surface_create_from_png_stream(readPng, &reader);
    // A failure comes back as a surface in an error state, not as null, and is destroyed like any
    // other.
    if (const cairo_status_t st = cairo_surface_status(full); st != CAIRO_STATUS_SUCCESS) {
        out.error = st == CAIRO_STATUS_READ_ERROR ? "not a PNG" : cairo_status_to_string(st);
        cairo_surface_destroy(full);
        return out;
    }
    const int width = cairo_image_surface_get_width(full), height = cairo_image_surface_get_height(full);
    if (width <= 0 || height <= 0) {
        out.error = "empty image";
    } else {
        for (int side : kIconSizes) out.images.push_back(scaled(full, width, height, side));
    }
    cairo_surface_destroy(full);
    return out;
}

}  // namespace qv::desktop::shell
