/*
 * Draws the application and tray icons with cairo and encodes a pixbuf as a PNG file. Both draw
 * functions go the same way: an ARGB surface of size by size pixels, shapes laid out as fractions
 * of that size, then `finish`, which turns the surface into a pixbuf. The path helpers set no
 * colour, so the caller sets the source before it fills or strokes.
 */
#include "shell/icons.h"

#include <cairo.h>
#include <gdk/gdk.h>

#include <cmath>

#include "core/file.h"

namespace qv::shell {

namespace {

// Each arc is a quarter turn around one corner, clockwise from the top right; cairo joins an arc
// to the one before with a straight line, which makes the sides.
void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// A shield in the box (x, y, w, h): flat top with rounded shoulders, pointed bottom.
void shield(cairo_t* cr, double x, double y, double w, double h) {
  cairo_new_path(cr);
  cairo_move_to(cr, x + w / 2, y);
  cairo_curve_to(cr, x + w * 0.72, y + h * 0.1, x + w * 0.88, y + h * 0.12, x + w, y + h * 0.12);
  cairo_curve_to(cr, x + w, y + h * 0.55, x + w * 0.85, y + h * 0.82, x + w / 2, y + h);
  cairo_curve_to(cr, x + w * 0.15, y + h * 0.82, x, y + h * 0.55, x, y + h * 0.12);
  cairo_curve_to(cr, x + w * 0.12, y + h * 0.12, x + w * 0.28, y + h * 0.1, x + w / 2, y);
  cairo_close_path(cr);
}

// The path stays open, so it has to be stroked. With s = 100 and no offset it runs (30, 50), (45,
// 64), (70, 36).
void check(cairo_t* cr, double s, double x, double y) {
  cairo_new_path(cr);
  cairo_move_to(cr, x + s * 0.30, y + s * 0.50);
  cairo_line_to(cr, x + s * 0.45, y + s * 0.64);
  cairo_line_to(cr, x + s * 0.70, y + s * 0.36);
}

void strokeRound(cairo_t* cr, double width) {
  cairo_set_line_width(cr, width);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_stroke(cr);
}

// Takes over the surface and destroys it; the pixbuf has its own copy of the pixels and belongs to
// the caller.
GdkPixbuf* finish(cairo_surface_t* surface, int size) {
  GdkPixbuf* pb = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return pb;
}

}  // namespace

GdkPixbuf* drawAppIcon(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  const double s = size;
  cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, s, s);
  cairo_pattern_add_color_stop_rgb(g, 0, 0x4f / 255.0, 0x8c / 255.0, 0xff / 255.0);
  cairo_pattern_add_color_stop_rgb(g, 1, 0xa8 / 255.0, 0x7b / 255.0, 0xff / 255.0);
  roundedRect(cr, 0, 0, s, s, s * 0.22);
  cairo_set_source(cr, g);
  cairo_fill(cr);
  cairo_pattern_destroy(g);
  shield(cr, s * 0.25, s * 0.18, s * 0.5, s * 0.64);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.95);
  cairo_fill(cr);
  check(cr, s, 0, s * 0.02);
  cairo_set_source_rgb(cr, 0x4f / 255.0, 0x6c / 255.0, 0xe8 / 255.0);
  strokeRound(cr, s * 0.07);
  cairo_destroy(cr);
  return finish(surface, size);
}

GdkPixbuf* drawTrayIcon(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  const double s = size;
  shield(cr, s * 0.14, s * 0.06, s * 0.72, s * 0.88);
  cairo_set_source_rgb(cr, 0x4f / 255.0, 0x8c / 255.0, 0xff / 255.0);
  // Keeps the outline as the current path; a plain fill would clear it and leave the stroke below
  // nothing to draw.
  cairo_fill_preserve(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, s * 0.05);
  cairo_stroke(cr);
  check(cr, s, 0, 0);
  // The source is still the white set for the outline.
  strokeRound(cr, s * 0.09);
  cairo_destroy(cr);
  return finish(surface, size);
}

Result<std::string> savePng(GdkPixbuf* pixbuf, const std::string& path) {
  gchar* buf = nullptr;
  gsize len = 0;
  GError* err = nullptr;
  if (!gdk_pixbuf_save_to_buffer(pixbuf, &buf, &len, "png", &err, nullptr)) {
    Error e(std::string("icon: ") + (err ? err->message : "cannot encode"));
    if (err) g_error_free(err);
    return fail(e);
  }
  // The length is passed because PNG data contains zero bytes. The buffer is freed before the
  // result is looked at, so a failed write releases it too.
  auto r = writeFileAtomic(path, std::string(buf, len), 0644);
  g_free(buf);
  if (!r) return fail(r.error());
  return path;
}

}  // namespace qv::shell
