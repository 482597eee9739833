/*
 * Loads a built-in PNG, decodes it with gdk-pixbuf and returns square RGBA pixels. app_icon picks
 * the carried file through app_icon_source_edge, then brings the image to four 8-bit channels and
 * the wanted size before copying it out; a step that fails yields no icon.
 */
#include "manifest/context/app_icon.hpp"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <memory>

namespace plexa {
namespace {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, GObjectUnref>;

PixbufPtr decode_png(const std::string& png) {
  std::unique_ptr<GdkPixbufLoader, GObjectUnref> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return nullptr;
  const bool written =
      gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  // Closed even after a failed write, since a loader must be closed before its last reference
  // goes.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
  if (!written || !closed) return nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!pixbuf) return nullptr;
  // The loader owns the pixbuf it hands out, so a reference of our own keeps the image alive once
  // the loader is released.
  return PixbufPtr(GDK_PIXBUF(g_object_ref(pixbuf)));
}

}  // namespace

std::uint32_t app_icon_source_edge(std::uint32_t edge) {
  // Relies on app_icon_edges being in ascending order: 33 gives 40, while 300 runs past the loop
  // and gives 256.
  for (const std::uint32_t carried : app_icon_edges) {
    if (carried >= edge) return carried;
  }
  return std::ranges::max(app_icon_edges);
}

std::uint32_t app_icon_edge(int metric, std::uint32_t fallback) {
  return metric > 0 ? static_cast<std::uint32_t>(metric) : fallback;
}

std::optional<fw::Icon> app_icon(const fw::AssetSource& resources, std::uint32_t edge) {
  if (edge == 0) return std::nullopt;
  auto png = resources.get(fmt::format("/icons/app/{}.png", app_icon_source_edge(edge)));
  if (!png) return std::nullopt;
  PixbufPtr pixbuf = decode_png(*png);
  if (!pixbuf || gdk_pixbuf_get_colorspace(pixbuf.get()) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(pixbuf.get()) != 8) {
    return std::nullopt;
  }
  if (!gdk_pixbuf_get_has_alpha(pixbuf.get())) {
    // FALSE means that no colour is turned transparent; the added channel is fully opaque.
    pixbuf.reset(gdk_pixbuf_add_alpha(pixbuf.get(), FALSE, 0, 0, 0));
    if (!pixbuf) return std::nullopt;
  }
  const int side = static_cast<int>(edge);
  if (gdk_pixbuf_get_width(pixbuf.get()) != side || gdk_pixbuf_get_height(pixbuf.get()) != side) {
    pixbuf.reset(gdk_pixbuf_scale_simple(pixbuf.get(), side, side, GDK_INTERP_HYPER));
    if (!pixbuf) return std::nullopt;
  }
  fw::Icon icon;
  icon.width = edge;
  icon.height = edge;
  icon.rgba.reserve(std::size_t{edge} * edge * 4);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
  const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  for (int row = 0; row < side; ++row) {
    // Rows may end in padding, so the step is the stride while only side * 4 bytes are copied, 160
    // for a 40-pixel edge.
    const guchar* line = pixels + static_cast<std::ptrdiff_t>(row) * stride;
    icon.rgba.insert(icon.rgba.end(), line, line + static_cast<std::ptrdiff_t>(side) * 4);
  }
  return icon;
}

}  // namespace plexa
