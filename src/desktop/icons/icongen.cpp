// Draws the five suite applications' icons at build time: a white glyph on a rounded square in
// the colour of the application's favicon (web/static/*-favicon.svg), 1024×1024 RGBA PNG.
// Usage: icongen <output folder>; writes mail.png, calendar.png, notes.png, contacts.png, chat.png.
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace {

// Glyph coordinates are absolute pixels on a 1024 canvas, while the tile is computed from kSize,
// so changing this alone would resize the tile but not the glyphs.
constexpr int kSize = 1024;
constexpr double kPi = 3.14159265358979323846;

struct Rgb {
    double r, g, b;
};

// Splits 0xRRGGBB into channels from 0 to 1: 0x2563eb gives 37/255, 99/255 and 235/255, about
// 0.145, 0.388 and 0.922.
Rgb hex(unsigned v) { return {((v >> 16) & 0xff) / 255.0, ((v >> 8) & 0xff) / 255.0, (v & 0xff) / 255.0}; }
Rgb mix(Rgb a, Rgb b, double t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }

// Only lays the path; the caller fills or strokes it. Cairo joins each arc to the end of the one
// before with a straight line, which draws the sides, and the new sub-path keeps a line from an
// earlier point out. The radius must not exceed half the shorter side.
void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -kPi / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, kPi / 2);
    cairo_arc(cr, x + r, y + h - r, r, kPi / 2, kPi);
    cairo_arc(cr, x + r, y + r, r, kPi, 3 * kPi / 2);
    cairo_close_path(cr);
}

// The tile: a soft shadow, the colour as a top-to-bottom gradient, a faint top highlight.
void tile(cairo_t* cr, Rgb base) {
    const double m = 64, s = kSize - 2 * m, r = 208;
    // Twelve faint layers, largest first, add up to a soft edge: about 1.2% black where only the
    // outermost reaches, about 13.5% where all overlap. The largest runs from y 84 to 986, so it
    // stays inside the canvas.
    for (int i = 12; i >= 1; --i) {
        roundedRect(cr, m - i * 0.5, m + 14 + i * 1.5 - 12, s + i, s + i * 0.5, r + i);
        cairo_set_source_rgba(cr, 0, 0, 0, 0.012);
        cairo_fill(cr);
    }
    cairo_pattern_t* g = cairo_pattern_create_linear(0, m, 0, m + s);
    const Rgb top = mix(base, {1, 1, 1}, 0.16), bottom = mix(base, {0, 0, 0}, 0.14);
    cairo_pattern_add_color_stop_rgb(g, 0, top.r, top.g, top.b);
    cairo_pattern_add_color_stop_rgb(g, 1, bottom.r, bottom.g, bottom.b);
    roundedRect(cr, m, m, s, s, r);
    cairo_set_source(cr, g);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
    // The gradient is fully transparent from half height down, so filling the whole tile with it
    // changes the upper half only.
    cairo_pattern_t* shine = cairo_pattern_create_linear(0, m, 0, m + s * 0.5);
    cairo_pattern_add_color_stop_rgba(shine, 0, 1, 1, 1, 0.16);
    cairo_pattern_add_color_stop_rgba(shine, 1, 1, 1, 1, 0);
    roundedRect(cr, m, m, s, s, r);
    cairo_set_source(cr, shine);
    cairo_fill(cr);
    cairo_pattern_destroy(shine);
}

void white(cairo_t* cr) { cairo_set_source_rgb(cr, 1, 1, 1); }

void strokeStyle(cairo_t* cr, double width) {
    cairo_set_line_width(cr, width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
}

void mailGlyph(cairo_t* cr, Rgb) {
    white(cr);
    strokeStyle(cr, 60);
    // A stroke is centred on its path, so the 60-wide line reaches 30 beyond this rectangle on
    // each side: x 222 to 802.
    roundedRect(cr, 252, 322, 520, 380, 64);
    cairo_stroke(cr);
    cairo_move_to(cr, 300, 384);
    cairo_line_to(cr, 512, 530);
    cairo_line_to(cr, 724, 384);
    cairo_stroke(cr);
}

void calendarGlyph(cairo_t* cr, Rgb base) {
    white(cr);
    roundedRect(cr, 252, 290, 520, 470, 72);
    cairo_fill(cr);
    // The page under the header band, in the tile's colour, leaves a white frame and header.
    cairo_set_source_rgb(cr, base.r, base.g, base.b);
    // Leaves 48 of white at the sides and bottom, and 420 - 290 = 130 at the top for the header.
    roundedRect(cr, 300, 420, 424, 292, 36);
    cairo_fill(cr);
    white(cr);
    strokeStyle(cr, 56);
    cairo_move_to(cr, 388, 240);
    cairo_line_to(cr, 388, 330);
    cairo_move_to(cr, 636, 240);
    cairo_line_to(cr, 636, 330);
    cairo_stroke(cr);
    // Days: two rows of three, one of them marked.
    for (int row = 0; row < 2; ++row) {
        for (int col = 0; col < 3; ++col) {
            // Columns start at x 352, 472 and 592, rows at y 466 and 586; the last cell ends at
            // 672, 666, inside the page's 724, 712.
            const double x = 352 + col * 120, y = 466 + row * 120;
            roundedRect(cr, x, y, 80, 80, 18);
            cairo_set_source_rgba(cr, 1, 1, 1, row == 1 && col == 2 ? 1.0 : 0.55);
            cairo_fill(cr);
        }
    }
}

void notesGlyph(cairo_t* cr, Rgb base) {
    // A page with its top-right corner folded over, and three lines of text.
    const double x = 292, y = 236, w = 440, h = 552, fold = 140, r = 56;
    white(cr);
    cairo_new_sub_path(cr);
    cairo_move_to(cr, x + r, y);
    cairo_line_to(cr, x + w - fold, y);
    // The diagonal from (592, 236) to (732, 376) cuts off the corner that the shaded flap then
    // fills in part.
    cairo_line_to(cr, x + w, y + fold);
    cairo_line_to(cr, x + w, y + h - r);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, kPi / 2);
    cairo_line_to(cr, x + r, y + h);
    cairo_arc(cr, x + r, y + h - r, r, kPi / 2, kPi);
    cairo_line_to(cr, x, y + r);
    cairo_arc(cr, x + r, y + r, r, kPi, 3 * kPi / 2);
    cairo_close_path(cr);
    cairo_fill(cr);
    const Rgb shade = mix(base, {1, 1, 1}, 0.55);
    cairo_set_source_rgb(cr, shade.r, shade.g, shade.b);
    cairo_move_to(cr, x + w - fold, y);
    cairo_line_to(cr, x + w - fold, y + fold - 28);
    // Rounds the flap's inner corner from (592, 348) to (620, 376). The angle falls from kPi to
    // kPi / 2, so it takes the negative arc; cairo_arc would go the long way round the circle.
    cairo_arc_negative(cr, x + w - fold + 28, y + fold - 28, 28, kPi, kPi / 2);
    cairo_line_to(cr, x + w, y + fold);
    cairo_close_path(cr);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, base.r, base.g, base.b);
    strokeStyle(cr, 44);
    const double lines[][2] = {{x + 80, x + w - 190}, {x + 80, x + w - 80}, {x + 80, x + w - 150}};
    for (int i = 0; i < 3; ++i) {
        const double ly = y + 280 + i * 96;
        cairo_move_to(cr, lines[i][0], ly);
        cairo_line_to(cr, lines[i][1], ly);
    }
    cairo_stroke(cr);
}

void contactsGlyph(cairo_t* cr, Rgb) {
    white(cr);
    cairo_arc(cr, 512, 400, 128, 0, 2 * kPi);
    cairo_fill(cr);
    // Shoulders: the top half of a wide rounded shape, cut flat at the bottom.
    cairo_new_sub_path(cr);
    cairo_move_to(cr, 268, 770);
    // The control points next to both ends lie straight above them, so the sides come down
    // vertically and run into the corner arcs without a kink. The top, at y 566, stays 38 below
    // the head, which ends at 528.
    cairo_curve_to(cr, 268, 620, 380, 566, 512, 566);
    cairo_curve_to(cr, 644, 566, 756, 620, 756, 770);
    cairo_arc(cr, 716, 770, 40, 0, kPi / 2);
    cairo_line_to(cr, 308, 810);
    cairo_arc(cr, 308, 770, 40, kPi / 2, kPi);
    cairo_close_path(cr);
    cairo_fill(cr);
}

void chatGlyph(cairo_t* cr, Rgb base) {
    white(cr);
    roundedRect(cr, 232, 272, 560, 400, 120);
    cairo_fill(cr);
    // The tail's two upper points, at y 640 and 660, lie inside the bubble, which ends at 672, so
    // the two white fills merge into one shape.
    cairo_move_to(cr, 330, 640);
    cairo_line_to(cr, 300, 784);
    cairo_line_to(cr, 470, 660);
    cairo_close_path(cr);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, base.r, base.g, base.b);
    for (int i = 0; i < 3; ++i) {
        cairo_arc(cr, 392 + i * 120, 472, 40, 0, 2 * kPi);
        cairo_fill(cr);
    }
}

// The glyph function gets the tile's colour for details drawn over the white; the mail and
// contacts glyphs ignore it.
struct Icon {
    const char* slug;
    unsigned colour;
    void (*glyph)(cairo_t*, Rgb);
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const Icon icons[] = {
        {"mail", 0x2563eb, mailGlyph},         {"calendar", 0x16a34a, calendarGlyph}, {"notes", 0xca8a04, notesGlyph},
        {"contacts", 0x7c3aed, contactsGlyph}, {"chat", 0x0891b2, chatGlyph},
    };
    for (const Icon& icon : icons) {
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
        cairo_t* cr = cairo_create(surface);
        cairo_set_antialias(cr, CAIRO_ANTIALIAS_BEST);
        const Rgb base = hex(icon.colour);
        tile(cr, base);
        icon.glyph(cr, base);
        cairo_destroy(cr);
        const std::string path = std::string(argv[1]) + "/" + icon.slug + ".png";
        // Cairo hands back an error object rather than null when a surface cannot be created, so
        // that failure is reported here too. The first failure ends the run with 1, leaving the
        // icons already written in place.
        const cairo_status_t st = cairo_surface_write_to_png(surface, path.c_str());
        cairo_surface_destroy(surface);
        if (st != CAIRO_STATUS_SUCCESS) {
            std::fprintf(stderr, "icongen: %s: %s\n", path.c_str(), cairo_status_to_string(st));
            return 1;
        }
    }
    return 0;
}
