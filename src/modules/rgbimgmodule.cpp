// The built-in module "rgbimg": reads and writes SGI image files as strings
// of 4-byte pixels.
//
// File layout (big-endian): 16-bit magic 474, 16-bit type (high byte 1 for
// run-length encoding, low byte bytes per channel), dimension, width,
// height and channel count (16 bits each), 32-bit minimum and maximum, 4
// reserved bytes, a zero-terminated name; image data starts at offset 512.
// Run-length files hold there a table of row start offsets and a table of
// row lengths (32 bits each, one per row per channel, channel-major).  Rows
// are stored bottom to top.  In a pixel string, file channel z (0 red, 1
// green, 2 blue, 3 alpha) is byte 3 - z of each pixel.
//
// Files are untrusted: every read is checked, so a short or corrupt file
// raises rgbimg.error and nothing is read or written outside the buffers.

#include "modules/rgbimgmodule.h"

#include <cstdio>
#include <cstring>

#include "core/error.h"
#include "core/memory.h"
#include "core/modsupport.h"
#include "objects/dictobject.h"
#include "objects/intobject.h"
#include "objects/moduleobject.h"
#include "objects/stringobject.h"
#include "runtime/run.h"

namespace quelm {

namespace {

Object* RgbimgError = nullptr;  // the string "rgbimg.error", kept for the whole run
int top_to_bottom = 0;

using uchar = unsigned char;

constexpr int IMAGE_MAGIC = 474;
constexpr int HEADER_SIZE = 512;

const char* const ERR_TRUNCATED = "image file is truncated";
const char* const ERR_BAD_RLE = "bad run-length data in image file";
const char* const ERR_CHANNELS = "image must have 1 to 4 channels";

std::nullptr_t rgb_error(const char* message) {
  error_set_text(RgbimgError, message);
  return nullptr;
}

/// Closes a stream when it goes out of scope.
struct FileCloser {
  FILE* fp;
  ~FileCloser() {
    if (fp) fclose(fp);
  }
};

/// A mem_alloc buffer released when it goes out of scope.
struct Buffer {
  uchar* p = nullptr;
  ~Buffer() { mem_free(p); }
  bool alloc(int64_t n) {
    p = static_cast<uchar*>(mem_alloc(static_cast<size_t>(n > 0 ? n : 1)));
    return p != nullptr;
  }
};

struct ImageHeader {
  int magic, type, dim, xsize, ysize, zsize;
};

inline int get16(const uchar* p) { return (p[0] << 8) | p[1]; }
inline uint32_t get32(const uchar* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void put16(uchar* p, int v) {
  p[0] = static_cast<uchar>(v >> 8);
  p[1] = static_cast<uchar>(v);
}
inline void put32(uchar* p, uint32_t v) {
  p[0] = static_cast<uchar>(v >> 24);
  p[1] = static_cast<uchar>(v >> 16);
  p[2] = static_cast<uchar>(v >> 8);
  p[3] = static_cast<uchar>(v);
}

/// Reads exactly `n` bytes at `offset`; false on a short read.
bool read_at(FILE* fp, int64_t offset, uchar* buf, int64_t n) {
  if (n == 0) return true;
  if (fseek(fp, static_cast<long>(offset), SEEK_SET) != 0) return false;
  return fread(buf, 1, static_cast<size_t>(n), fp) == static_cast<size_t>(n);
}

/// Opens `name` and reads its header, checking the magic number.  Null with
/// rgbimg.error set on failure.
FILE* open_image(const char* name, ImageHeader* h) {
  FILE* fp = fopen(name, "rb");
  if (!fp) {
    rgb_error("can't open image file");
    return nullptr;
  }
  uchar b[12];
  size_t got = fread(b, 1, sizeof b, fp);
  if (got < 2 || get16(b) != IMAGE_MAGIC) {
    fclose(fp);
    rgb_error("bad magic number in image file");
    return nullptr;
  }
  if (got < sizeof b) {
    fclose(fp);
    rgb_error(ERR_TRUNCATED);
    return nullptr;
  }
  h->magic = get16(b);
  h->type = get16(b + 2);
  h->dim = get16(b + 4);
  h->xsize = get16(b + 6);
  h->ysize = get16(b + 8);
  h->zsize = get16(b + 10);
  return fp;
}

inline int64_t rle_buffer_length(int xsize) { return static_cast<int64_t>(xsize * 1.05 + 10); }

Ref<> rgbimg_sizeofimage(Object*, Object* args) {
  const char* name;
  if (!getargs(args, "s", &name)) return nullptr;
  ImageHeader h;
  FILE* fp = open_image(name, &h);
  if (!fp) return nullptr;
  fclose(fp);
  return mkvalue("(ii)", h.xsize, h.ysize);
}

/// Expands one run-length row of `n` encoded bytes into every 4th byte of
/// `out`, at most `xsize` pixels.  False when the row is longer.
bool expand_row(const uchar* in, int64_t n, uchar* out, int xsize) {
  int64_t i = 0, x = 0;
  while (i < n) {
    int count = in[i] & 0x7f;
    bool literal = (in[i] & 0x80) != 0;
    ++i;
    if (count == 0) break;
    if (x + count > xsize) return false;
    if (literal) {
      if (i + count > n) return false;
      for (int k = 0; k < count; ++k) out[(x + k) * 4] = in[i + k];
      i += count;
    } else {
      if (i >= n) return false;
      uchar v = in[i++];
      for (int k = 0; k < count; ++k) out[(x + k) * 4] = v;
    }
    x += count;
  }
  return true;
}

Ref<> rgbimg_longimagedata(Object*, Object* args) {
  const char* name;
  if (!getargs(args, "s", &name)) return nullptr;
  ImageHeader h;
  FileCloser file{open_image(name, &h)};
  if (!file.fp) return nullptr;
  if ((h.type & 0xff) != 1) return rgb_error("image must have 1 byte per pix chan");
  if (h.zsize < 1 || h.zsize > 4) return rgb_error(ERR_CHANNELS);
  const int xs = h.xsize, ys = h.ysize, zs = h.zsize;
  int64_t npix = int64_t(xs) * ys;
  if (npix * 4 > MAX_STRING_SIZE) return error_no_memory();
  Ref<> rv = make_string(nullptr, npix * 4);
  if (!rv) return nullptr;
  uchar* base = reinterpret_cast<uchar*>(str_chars(rv));
  memset(base, 0, static_cast<size_t>(npix * 4));
  auto row_start = [&](int y, int z) -> uchar* {
    int out_row = top_to_bottom ? ys - 1 - y : y;
    return base + int64_t(out_row) * xs * 4 + (3 - z);
  };

  if (((h.type >> 8) & 0xff) == 1) {
    int64_t tablen = int64_t(ys) * zs;
    Buffer tables;
    if (!tables.alloc(tablen * 8)) return error_no_memory();
    if (!read_at(file.fp, HEADER_SIZE, tables.p, tablen * 8)) return rgb_error(ERR_TRUNCATED);
    const uchar* starts = tables.p;
    const uchar* lengths = tables.p + tablen * 4;
    int64_t rlebuflen = rle_buffer_length(xs);
    Buffer rle;
    if (!rle.alloc(rlebuflen)) return error_no_memory();
    for (int z = 0; z < zs; ++z) {
      for (int y = 0; y < ys; ++y) {
        int64_t idx = y + int64_t(z) * ys;
        uint32_t start = get32(starts + idx * 4);
        uint32_t length = get32(lengths + idx * 4);
        if (length > rlebuflen) return rgb_error("rlebuf is too small - bad poop");
        if (!read_at(file.fp, start, rle.p, length)) return rgb_error(ERR_TRUNCATED);
        if (!expand_row(rle.p, length, row_start(y, z), xs)) return rgb_error(ERR_BAD_RLE);
      }
    }
  } else {
    Buffer row;
    if (!row.alloc(xs)) return error_no_memory();
    int64_t offset = HEADER_SIZE;
    for (int z = 0; z < zs; ++z) {
      for (int y = 0; y < ys; ++y) {
        if (!read_at(file.fp, offset, row.p, xs)) return rgb_error(ERR_TRUNCATED);
        offset += xs;
        uchar* out = row_start(y, z);
        for (int x = 0; x < xs; ++x) out[int64_t(x) * 4] = row.p[x];
      }
    }
  }

  for (int64_t i = 0; i < npix; ++i) {
    uchar* p = base + i * 4;
    if (zs == 3) {
      p[0] = 0xff;
    } else if (zs < 3) {
      p[1] = p[2] = p[3];
      p[0] = 0xff;
    }
  }
  return rv;
}

/// Encodes `n` bytes as literal runs (count | 0x80, bytes) and repeat runs
/// (count, byte) of at most 126, ended by 0.  A literal run stops where
/// three equal bytes follow one another.  Returns the encoded length;
/// `out` must hold n + n / 126 + 2 bytes.
int64_t compress_row(const uchar* in, int64_t n, uchar* out) {
  int64_t o = 0, i = 0;
  while (i < n) {
    int64_t j = i;
    while (j < n && !(j + 2 < n && in[j] == in[j + 1] && in[j + 1] == in[j + 2])) ++j;
    while (i < j) {
      int64_t todo = j - i > 126 ? 126 : j - i;
      out[o++] = static_cast<uchar>(0x80 | todo);
      memcpy(out + o, in + i, static_cast<size_t>(todo));
      o += todo;
      i += todo;
    }
    if (j >= n) break;
    int64_t k = j;
    while (k < n && in[k] == in[j]) ++k;
    while (i < k) {
      int64_t todo = k - i > 126 ? 126 : k - i;
      out[o++] = static_cast<uchar>(todo);
      out[o++] = in[j];
      i += todo;
    }
  }
  out[o++] = 0;
  return o;
}

Ref<> rgbimg_longstoimage(Object*, Object* args) {
  const char* data;
  int len, xs, ys, zs;
  const char* name;
  if (!getargs(args, "(s#iiis)", &data, &len, &xs, &ys, &zs, &name)) return nullptr;
  if (zs < 1 || zs > 4) return rgb_error(ERR_CHANNELS);
  if (xs < 0 || xs > 65535 || ys < 0 || ys > 65535) return rgb_error("image size out of range");
  if (int64_t(len) < int64_t(xs) * ys * 4) return rgb_error("image data too short");

  int64_t tablen = int64_t(ys) * zs;
  Buffer tables, row, rle;
  int64_t rlebuflen = rle_buffer_length(xs);
  if (!tables.alloc(tablen * 8) || !row.alloc(xs) || !rle.alloc(xs + xs / 126 + 16))
    return error_no_memory();
  memset(tables.p, 0, static_cast<size_t>(tablen * 8));

  FileCloser file{fopen(name, "wb")};
  if (!file.fp) return rgb_error("can't open output file");

  uchar header[HEADER_SIZE];
  memset(header, 0, sizeof header);
  put16(header, IMAGE_MAGIC);
  put16(header + 2, 257);
  put16(header + 4, zs == 1 ? 2 : 3);
  put16(header + 6, xs);
  put16(header + 8, ys);
  put16(header + 10, zs);
  put32(header + 12, 0);
  put32(header + 16, 255);
  memcpy(header + 24, "no name", 8);
  const char* no_space = "not enough space for image!!";
  if (fwrite(header, 1, sizeof header, file.fp) != sizeof header) return rgb_error(no_space);
  if (fwrite(tables.p, 1, static_cast<size_t>(tablen * 8), file.fp) !=
      static_cast<size_t>(tablen * 8))
    return rgb_error(no_space);

  const uchar* pix = reinterpret_cast<const uchar*>(data);
  int64_t pos = HEADER_SIZE + tablen * 8;
  for (int y = 0; y < ys; ++y) {
    int src_row = top_to_bottom ? ys - 1 - y : y;
    const uchar* line = pix + int64_t(src_row) * xs * 4;
    for (int z = 0; z < zs; ++z) {
      for (int x = 0; x < xs; ++x) {
        const uchar* p = line + int64_t(x) * 4;
        row.p[x] =
            zs == 1 ? static_cast<uchar>((156 * p[2] + 79 * p[3] + 21 * p[1]) >> 8) : p[3 - z];
      }
      int64_t n = compress_row(row.p, xs, rle.p);
      if (n > rlebuflen) return rgb_error("rlebuf is too small - bad poop");
      if (fwrite(rle.p, 1, static_cast<size_t>(n), file.fp) != static_cast<size_t>(n))
        return rgb_error(no_space);
      int64_t idx = y + int64_t(z) * ys;
      put32(tables.p + idx * 4, static_cast<uint32_t>(pos));
      put32(tables.p + (tablen + idx) * 4, static_cast<uint32_t>(n));
      pos += n;
    }
  }
  if (fseek(file.fp, HEADER_SIZE, SEEK_SET) != 0 ||
      fwrite(tables.p, 1, static_cast<size_t>(tablen * 8), file.fp) !=
          static_cast<size_t>(tablen * 8))
    return rgb_error(no_space);
  FILE* fp = file.fp;
  file.fp = nullptr;
  if (fclose(fp) != 0) return rgb_error(no_space);
  return new_none();
}

Ref<> rgbimg_ttob(Object*, Object* args) {
  int flag;
  if (!getargs(args, "i", &flag)) return nullptr;
  int old = top_to_bottom;
  top_to_bottom = flag;
  return make_int(old);
}

const MethodEntry rgbimg_methods[] = {
    {"sizeofimage", rgbimg_sizeofimage, 0, nullptr},
    {"longimagedata", rgbimg_longimagedata, 0, nullptr},
    {"longstoimage", rgbimg_longstoimage, 0, nullptr},
    {"ttob", rgbimg_ttob, 0, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void init_rgbimg() {
  Object* m = init_module("rgbimg", rgbimg_methods, nullptr, nullptr, API_VERSION);
  Object* d = module_dict(m);
  if (!RgbimgError) {
    Ref<> e = make_string_from_text("rgbimg.error");
    if (!e) fatal_error("can't define rgbimg.error");
    RgbimgError = e.release();
  }
  if (dict_set_text(d, "error", RgbimgError) != 0) fatal_error("can't define rgbimg.error");
}

}  // namespace quelm
