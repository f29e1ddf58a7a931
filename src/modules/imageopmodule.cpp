// The built-in module "imageop": conversions between pixel formats of raw
// images held in strings, stored row by row.
//
// Formats: pixels of 1, 2 or 4 bytes (crop, scale); 8-bit grey; packed 1-,
// 2- and 4-bit grey, packed continuously over the whole image with the most
// significant bits first; 32-bit colour (red in byte 0, green in byte 1,
// blue in byte 2, byte 3 unused); 8-bit colour (bits 7-5 red, 4-3 blue, 2-0
// green).  Every input length is checked against the dimensions, computed
// in 64 bits, before any pixel is read; negative dimensions never match.

#include "modules/imageopmodule.h"

#include <cstring>

#include "core/error.h"
#include "core/modsupport.h"
#include "objects/dictobject.h"
#include "objects/moduleobject.h"
#include "objects/stringobject.h"
#include "runtime/run.h"

namespace quelm {

namespace {

Object* ImageopError = nullptr;  // the string "imageop.error", kept for the whole run

using uchar = unsigned char;

std::nullptr_t image_error(const char* message) {
  error_set_text(ImageopError, message);
  return nullptr;
}

/// True when the string length is `expected` bytes; the dimensions must not
/// be negative.  Otherwise raises "String has incorrect length".
bool check_length(int len, int w, int h, int64_t expected) {
  if (w >= 0 && h >= 0 && int64_t(len) == expected) return true;
  image_error("String has incorrect length");
  return false;
}

/// A new string of `n` zero bytes.
Ref<> new_bytes(int64_t n) {
  if (n > MAX_STRING_SIZE) return error_no_memory();
  Ref<> s = make_string(nullptr, n);
  if (s && n > 0) memset(str_chars(s), 0, static_cast<size_t>(n));
  return s;
}

inline uchar* out_bytes(const Ref<>& s) { return reinterpret_cast<uchar*>(str_chars(s)); }
inline const uchar* in_bytes(const char* p) { return reinterpret_cast<const uchar*>(p); }

inline int64_t pixels(int w, int h) { return int64_t(w) * h; }
/// n * m for n >= 0, saturating instead of overflowing: a saturated size
/// matches no string and cannot be allocated.
inline int64_t times(int64_t n, int64_t m) { return n > INT64_MAX / m ? INT64_MAX : n * m; }

/// Bytes taken by `n` pixels of `bits` bits each (1, 2, 4, 8 or 32); packed
/// formats round up to whole bytes.
int64_t image_bytes(int64_t n, int bits) {
  if (bits >= 8) return times(n, bits / 8);
  int per_byte = 8 / bits;
  return (n + per_byte - 1) / per_byte;
}

/// Checks a w x h image of `in_bits` per pixel held in `len` bytes and makes
/// the zeroed result of `out_bits` per pixel; null with an error set
/// otherwise.
Ref<> new_image(int len, int w, int h, int in_bits, int out_bits) {
  if (!check_length(len, w, h, image_bytes(pixels(w, h), in_bits))) return nullptr;
  return new_bytes(image_bytes(pixels(w, h), out_bits));
}

/// Parses the (data, width, height) arguments of a format conversion, checks
/// them and makes the zeroed result; `in` and `n` receive the pixel data and
/// the pixel count.
Ref<> begin_conversion(Object* args, int in_bits, int out_bits, const uchar*& in, int64_t& n) {
  const char* cp;
  int len, w, h;
  if (!getargs(args, "(s#ii)", &cp, &len, &w, &h)) return nullptr;
  in = in_bytes(cp);
  n = pixels(w, h);
  return new_image(len, w, h, in_bits, out_bits);
}

/// Checks the pixel size (1, 2 or 4 bytes) and the length of a w x h image.
bool check_sized_image(int len, int size, int w, int h) {
  if (size != 1 && size != 2 && size != 4) {
    image_error("Size should be 1, 2 or 4");
    return false;
  }
  return check_length(len, w, h, times(pixels(w, h), size));
}

Ref<> imageop_crop(Object*, Object* args) {
  const char* cp;
  int len, size, w, h, x0, y0, x1, y1;
  if (!getargs(args, "(s#iiiiiii)", &cp, &len, &size, &w, &h, &x0, &y0, &x1, &y1)) return nullptr;
  if (!check_sized_image(len, size, w, h)) return nullptr;
  int64_t xstep = x0 <= x1 ? 1 : -1, ystep = y0 <= y1 ? 1 : -1;
  int64_t nw = (int64_t(x1) - x0) * xstep + 1, nh = (int64_t(y1) - y0) * ystep + 1;
  if (nw > MAX_STRING_SIZE || nh > MAX_STRING_SIZE || nw * nh > MAX_STRING_SIZE / size)
    return error_no_memory();
  Ref<> rv = new_bytes(nw * nh * size);
  if (!rv) return nullptr;
  uchar* out = out_bytes(rv);
  for (int64_t y = y0;; y += ystep) {
    for (int64_t x = x0;; x += xstep) {
      if (x >= 0 && x < w && y >= 0 && y < h)
        memcpy(out, cp + (y * w + x) * size, static_cast<size_t>(size));
      out += size;  // pixels outside the source stay zero
      if (x == x1) break;
    }
    if (y == y1) break;
  }
  return rv;
}

Ref<> imageop_scale(Object*, Object* args) {
  const char* cp;
  int len, size, w, h, newx, newy;
  if (!getargs(args, "(s#iiiii)", &cp, &len, &size, &w, &h, &newx, &newy)) return nullptr;
  if (!check_sized_image(len, size, w, h)) return nullptr;
  if (newx < 0 || newy < 0) return image_error("Negative image size");
  Ref<> rv = new_bytes(times(pixels(newx, newy), size));
  if (!rv) return nullptr;
  uchar* out = out_bytes(rv);
  if (w == 0 || h == 0) return rv;  // nothing to sample: zero pixels
  for (int64_t y = 0; y < newy; ++y) {
    int64_t sy = y * h / newy;
    for (int64_t x = 0; x < newx; ++x) {
      int64_t sx = x * w / newx;
      memcpy(out, cp + (sy * w + sx) * size, static_cast<size_t>(size));
      out += size;
    }
  }
  return rv;
}

Ref<> imageop_tovideo(Object*, Object* args) {
  const char* cp;
  int len, size, w, h;
  if (!getargs(args, "(s#iii)", &cp, &len, &size, &w, &h)) return nullptr;
  if (size != 1 && size != 4) return image_error("Size should be 1 or 4");
  if (!check_length(len, w, h, times(pixels(w, h), size))) return nullptr;
  Ref<> rv = new_bytes(len);
  if (!rv) return nullptr;
  uchar* out = out_bytes(rv);
  const uchar* in = in_bytes(cp);
  int64_t row = int64_t(w) * size;
  if (h > 0) memcpy(out, in, static_cast<size_t>(row));
  for (int64_t i = row; i < len; i += size) {
    if (size == 1) {
      out[i] = static_cast<uchar>((in[i] + in[i - row]) >> 1);
    } else {
      out[i] = 0;
      for (int k = 1; k < 4; ++k)
        out[i + k] = static_cast<uchar>((in[i + k] + in[i + k - row]) >> 1);
    }
  }
  return rv;
}

Ref<> imageop_grey2mono(Object*, Object* args) {
  const char* cp;
  int len, w, h, threshold;
  if (!getargs(args, "(s#iii)", &cp, &len, &w, &h, &threshold)) return nullptr;
  Ref<> rv = new_image(len, w, h, 8, 1);
  if (!rv) return nullptr;
  uchar* out = out_bytes(rv);
  for (int64_t i = 0; i < len; ++i)
    if (in_bytes(cp)[i] > threshold) out[i >> 3] |= static_cast<uchar>(0x80 >> (i & 7));
  return rv;
}

Ref<> imageop_grey2grey4(Object*, Object* args) {
  const uchar* in;
  int64_t n;
  Ref<> rv = begin_conversion(args, 8, 4, in, n);
  if (!rv) return nullptr;
  uchar* out = out_bytes(rv);
  for (int64_t i = 0; i < n; ++i)
    out[i >> 1] |= static_cast<uchar>((in[i] & 0xf0) >> ((i & 1) * 4));
  return rv;
}

Ref<> imageop_grey2grey2(Object*, Object* args) {
  const uchar* in;
  int64_t n;
  Ref<> rv = begin_conversion(args, 8, 2, in, n);
  if (!rv) return nullptr;
  uchar* out = out_bytes(rv);
  for (int64_t i = 0; i < n; ++i)
    out[i >> 2] |= static_cast<uchar>((in[i] & 0xc0) >> ((i & 3) * 2));
  return rv;
}

Ref<> imageop_dither2mono(Object*, Object* args) {
  const uchar* in;
  int64_t n;
  Ref<> rv = begin_conversion(args, 8, 1, in, n);
  if (!rv) return nullptr;
  uchar* out = out_bytes(rv);
  int sum = 0;
  for (int64_t i = 0; i < n; ++i) {
    sum += in[i];
    if (sum >= 256) {
      sum -= 256;
      out[i >> 3] |= static_cast<uchar>(0x80 >> (i & 7));
    }
  }
  return rv;
}

Ref<> imageop_dither2grey2(Object*, Object* args) {
  const uchar* in;
  int64_t n;
  Ref<> rv = begin_conversion(args, 8, 2, in, n);
  if (!rv) return nullptr;
  uchar* out = out_bytes(rv);
  int sum = 0;
  for (int64_t i = 0; i < n; ++i) {
    sum += in[i];
    int value = sum & 0x180;
    sum -= value;
    out[i >> 2] |= static_cast<uchar>(value >> (1 + (i & 3) * 2));
  }
  return rv;
}

Ref<> imageop_mono2grey(Object*, Object* args) {
  const char* cp;
  int len, w, h, v0, v1;
  if (!getargs(args, "(s#iiii)", &cp, &len, &w, &h, &v0, &v1)) return nullptr;
  int64_t n = pixels(w, h);
  Ref<> rv = new_image(len, w, h, 1, 8);
  if (!rv) return nullptr;
  uchar* out = out_bytes(rv);
  for (int64_t i = 0; i < n; ++i)
    out[i] = static_cast<uchar>((in_bytes(cp)[i >> 3] & (0x80 >> (i & 7))) ? v1 : v0);
  return rv;
}

Ref<> imageop_grey22grey(Object*, Object* args) {
  const uchar* in;
  int64_t n;
  Ref<> rv = begin_conversion(args, 2, 8, in, n);
  if (!rv) return nullptr;
  uchar* out = out_bytes(rv);
  for (int64_t i = 0; i < n; ++i)
    out[i] = static_cast<uchar>(((in[i >> 2] >> (6 - (i & 3) * 2)) & 3) * 85);
  return rv;
}

Ref<> imageop_grey42grey(Object*, Object* args) {
  const uchar* in;
  int64_t n;
  Ref<> rv = begin_conversion(args, 4, 8, in, n);
  if (!rv) return nullptr;
  uchar* out = out_bytes(rv);
  for (int64_t i = 0; i < n; ++i)
    out[i] = static_cast<uchar>(((in[i >> 1] >> (4 - (i & 1) * 4)) & 0x0f) * 17);
  return rv;
}

Ref<> imageop_rgb2rgb8(Object*, Object* args) {
  const uchar* in;
  int64_t n;
  Ref<> rv = begin_conversion(args, 32, 8, in, n);
  if (!rv) return nullptr;
  uchar* out = out_bytes(rv);
  for (int64_t i = 0; i < n; ++i) {
    int r = static_cast<int>(in[4 * i] / 255.0 * 7.0 + 0.5);
    int g = static_cast<int>(in[4 * i + 1] / 255.0 * 7.0 + 0.5);
    int b = static_cast<int>(in[4 * i + 2] / 255.0 * 3.0 + 0.5);
    out[i] = static_cast<uchar>((r << 5) | (b << 3) | g);
  }
  return rv;
}

Ref<> imageop_rgb82rgb(Object*, Object* args) {
  const uchar* in;
  int64_t n;
  Ref<> rv = begin_conversion(args, 8, 32, in, n);
  if (!rv) return nullptr;
  uchar* out = out_bytes(rv);
  for (int64_t i = 0; i < n; ++i) {
    int v = in[i];
    int r = (v >> 5) & 7, b = (v >> 3) & 3, g = v & 7;
    out[4 * i] = static_cast<uchar>((r << 5) | (r << 3) | (r >> 1));
    out[4 * i + 1] = static_cast<uchar>((g << 5) | (g << 3) | (g >> 1));
    out[4 * i + 2] = static_cast<uchar>(b * 85);
    out[4 * i + 3] = 0;
  }
  return rv;
}

Ref<> imageop_rgb2grey(Object*, Object* args) {
  const uchar* in;
  int64_t n;
  Ref<> rv = begin_conversion(args, 32, 8, in, n);
  if (!rv) return nullptr;
  uchar* out = out_bytes(rv);
  for (int64_t i = 0; i < n; ++i) {
    int v = static_cast<int>(0.30 * in[4 * i] + 0.59 * in[4 * i + 1] + 0.11 * in[4 * i + 2]);
    out[i] = static_cast<uchar>(v > 255 ? 255 : v);
  }
  return rv;
}

Ref<> imageop_grey2rgb(Object*, Object* args) {
  const uchar* in;
  int64_t n;
  Ref<> rv = begin_conversion(args, 8, 32, in, n);
  if (!rv) return nullptr;
  uchar* out = out_bytes(rv);
  for (int64_t i = 0; i < n; ++i) {
    uchar v = in[i];
    out[4 * i] = out[4 * i + 1] = out[4 * i + 2] = v;
    out[4 * i + 3] = 0;
  }
  return rv;
}

const MethodEntry imageop_methods[] = {
    {"crop", imageop_crop, 0, nullptr},
    {"scale", imageop_scale, 0, nullptr},
    {"grey2mono", imageop_grey2mono, 0, nullptr},
    {"grey2grey2", imageop_grey2grey2, 0, nullptr},
    {"grey2grey4", imageop_grey2grey4, 0, nullptr},
    {"dither2mono", imageop_dither2mono, 0, nullptr},
    {"dither2grey2", imageop_dither2grey2, 0, nullptr},
    {"mono2grey", imageop_mono2grey, 0, nullptr},
    {"grey22grey", imageop_grey22grey, 0, nullptr},
    {"grey42grey", imageop_grey42grey, 0, nullptr},
    {"tovideo", imageop_tovideo, 0, nullptr},
    {"rgb2rgb8", imageop_rgb2rgb8, 0, nullptr},
    {"rgb82rgb", imageop_rgb82rgb, 0, nullptr},
    {"rgb2grey", imageop_rgb2grey, 0, nullptr},
    {"grey2rgb", imageop_grey2rgb, 0, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void init_imageop() {
  Object* m = init_module("imageop", imageop_methods, nullptr, nullptr, API_VERSION);
  Object* d = module_dict(m);
  if (!ImageopError) {
    Ref<> e = make_string_from_text("imageop.error");
    if (!e) fatal_error("can't define imageop.error");
    ImageopError = e.release();
  }
  if (dict_set_text(d, "error", ImageopError) != 0) fatal_error("can't define imageop.error");
}

}  // namespace quelm
