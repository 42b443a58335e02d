/* Build-time tool: decodes a PNG into raw 8-bit RGBA rows, so the program never decodes
   its window icon at run time. Usage: png_to_rgba <in.png> <out.rgba> <width> <height> */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  GError* err = NULL;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(argv[1], &err);
  if (!pb) {
    fprintf(stderr, "png_to_rgba: %s\n", err ? err->message : "cannot read");
    return 1;
  }
  const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  if (w != atoi(argv[3]) || h != atoi(argv[4]) || !gdk_pixbuf_get_has_alpha(pb) ||
      gdk_pixbuf_get_bits_per_sample(pb) != 8 || gdk_pixbuf_get_n_channels(pb) != 4) {
    fprintf(stderr, "png_to_rgba: %s must be %sx%s RGBA with 8 bits a channel\n", argv[1], argv[3], argv[4]);
    return 1;
  }
  FILE* out = fopen(argv[2], "wb");
  if (!out) return 1;
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  for (int y = 0; y < h; ++y)
    if (fwrite(px + (size_t)y * stride, 4, (size_t)w, out) != (size_t)w) return 1;
  return fclose(out) == 0 ? 0 : 1;
}
