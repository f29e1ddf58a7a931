// The built-in module "struct": pack(), unpack() and calcsize() over
// formats of repeat counts and format characters.
//
// The record layout is fixed, independent of the host: little-endian, the
// sizes of a 32-bit platform ('i' and 'l' are 4 bytes, 'd' 8 bytes aligned
// to 4), each item's offset rounded up to its alignment, no padding at the
// end.  Sizes are computed in 64 bits and refused beyond the int range, so
// a format can never make the record size wrap around.
#include "modules/structmodule.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/error.h"
#include "core/modsupport.h"
#include "objects/dictobject.h"
#include "objects/floatobject.h"
#include "objects/intobject.h"
#include "objects/listobject.h"
#include "objects/moduleobject.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"
#include "runtime/run.h"

namespace quelm {

namespace {

/// "struct.error", owned by this unit (the module dictionary holds another
/// reference).
Object* StructError = nullptr;

/// Size and alignment of one format character; false for an unknown one.
bool char_layout(char c, int* size, int* align) {
  switch (c) {
    case 'x': case 'c': case 'b': *size = 1; *align = 1; return true;
    case 'h': *size = 2; *align = 2; return true;
    case 'i': case 'l': case 'f': *size = 4; *align = 4; return true;
    case 'd': *size = 8; *align = 4; return true;
    default: return false;
  }
}

/// One item of a format: a repeat count and a format character.
struct FormatItem {
  int64_t count;
  char code;
};

/// Reads the next item at *p.  Returns 1 with an item, 0 at the end of the
/// format (trailing digits included), -1 with struct.error set.
int next_item(const char** p, FormatItem* item) {
  const char* s = *p;
  if (*s == '\0') return 0;
  int64_t count = 1;
  if (*s >= '0' && *s <= '9') {
    count = 0;
    while (*s >= '0' && *s <= '9') {
      count = count * 10 + (*s - '0');
      if (count > INT32_MAX) {
        error_set_text(StructError, "int overflow in fmt");
        return -1;
      }
      ++s;
    }
    if (*s == '\0') {
      *p = s;
      return 0;
    }
  }
  item->count = count;
  item->code = *s++;
  *p = s;
  return 1;
}

inline int64_t align_up(int64_t offset, int align) {
  return (offset + align - 1) / align * align;
}

/// The record size of a format, or -1 with struct.error set.
int64_t format_size(const char* fmt) {
  int64_t offset = 0;
  FormatItem item;
  int r;
  while ((r = next_item(&fmt, &item)) > 0) {
    int size, align;
    if (!char_layout(item.code, &size, &align)) {
      error_set_text(StructError, "bad char in fmt");
      return -1;
    }
    offset = align_up(offset, align) + item.count * size;
    if (offset > INT32_MAX) {
      error_set_text(StructError, "total struct size too long");
      return -1;
    }
  }
  return r < 0 ? -1 : offset;
}

void put_le(unsigned char* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint64_t get_le(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

/// Rounds a double to single precision the way IEEE conversion does, with
/// values beyond the float range becoming infinities (a plain cast would
/// be undefined there).
float double_to_float(double v) {
  if (std::isfinite(v)) {
    // Halfway between FLT_MAX and the next power of two: from here on the
    // correctly rounded result is infinity.
    const double limit = double(FLT_MAX) + std::ldexp(1.0, 103);
    if (v >= limit) return INFINITY;
    if (v <= -limit) return -INFINITY;
    if (v > FLT_MAX) return FLT_MAX;
    if (v < -FLT_MAX) return -FLT_MAX;
  }
  return static_cast<float>(v);
}

Ref<> struct_calcsize(Object*, Object* args) {
  const char* fmt;
  if (!getargs(args, "s", &fmt)) return nullptr;
  int64_t size = format_size(fmt);
  if (size < 0) return nullptr;
  return make_int(static_cast<int32_t>(size));
}

Ref<> struct_pack(Object*, Object* args) {
  if (!args || !is_tuple(args) || tuple_len(args) < 1) {
    error_bad_argument();
    return nullptr;
  }
  const char* fmt;
  if (!getargs(tuple_item(args, 0), "s", &fmt)) return nullptr;
  int64_t size = format_size(fmt);
  if (size < 0) return nullptr;
  Ref<> result = make_string(nullptr, size);
  if (!result) return nullptr;
  auto* out = reinterpret_cast<unsigned char*>(str_chars(result));
  std::memset(out, 0, static_cast<size_t>(size));

  int nargs = tuple_len(args);
  int next = 1;
  int64_t pos = 0;
  FormatItem item;
  int r;
  while ((r = next_item(&fmt, &item)) > 0) {
    int isize, align;
    char_layout(item.code, &isize, &align);  // known good: format_size passed
    pos = align_up(pos, align);
    if (item.code == 'x') {
      pos += item.count;  // already zero
      continue;
    }
    for (int64_t k = 0; k < item.count; ++k) {
      if (next >= nargs) {
        error_set_text(StructError, "insufficient arguments to pack");
        return nullptr;
      }
      Object* v = tuple_item(args, next++);
      unsigned char* p = out + pos;
      switch (item.code) {
        case 'b': case 'h': case 'i': case 'l':
          if (!is_int(v)) goto bad_type;
          put_le(p, static_cast<uint32_t>(int_value(v)), isize);
          break;
        case 'c':
          if (!is_string(v) || str_size(v) != 1) goto bad_type;
          *p = static_cast<unsigned char>(str_chars(v)[0]);
          break;
        case 'f': {
          if (!is_float(v)) goto bad_type;
          float f = double_to_float(float_value(v));
          uint32_t bits;
          std::memcpy(&bits, &f, 4);
          put_le(p, bits, 4);
          break;
        }
        case 'd': {
          if (!is_float(v)) goto bad_type;
          double d = float_value(v);
          uint64_t bits;
          std::memcpy(&bits, &d, 8);
          put_le(p, bits, 8);
          break;
        }
        default:
          error_set_text(StructError, "bad char in fmt");
          return nullptr;
      }
      pos += isize;
    }
  }
  if (r < 0) return nullptr;
  if (next < nargs) {
    error_set_text(StructError, "too many arguments for pack fmt");
    return nullptr;
  }
  return result;

bad_type:
  error_set_text(StructError, "bad argument type to pack");
  return nullptr;
}

Ref<> struct_unpack(Object*, Object* args) {
  const char* fmt;
  const char* data;
  int len;
  if (!getargs(args, "(ss#)", &fmt, &data, &len)) return nullptr;
  int64_t size = format_size(fmt);
  if (size < 0) return nullptr;
  if (size != len) {
    error_set_text(StructError, "unpack str size does not match fmt");
    return nullptr;
  }
  Ref<> list = make_list(0);
  if (!list) return nullptr;
  auto* in = reinterpret_cast<const unsigned char*>(data);
  int64_t pos = 0;
  FormatItem item;
  int r;
  while ((r = next_item(&fmt, &item)) > 0) {
    int isize, align;
    char_layout(item.code, &isize, &align);
    pos = align_up(pos, align);
    if (item.code == 'x') {
      pos += item.count;
      continue;
    }
    for (int64_t k = 0; k < item.count; ++k) {
      const unsigned char* p = in + pos;
      Ref<> v;
      switch (item.code) {
        case 'b': v = make_int(static_cast<int8_t>(p[0])); break;
        case 'h': v = make_int(static_cast<int16_t>(get_le(p, 2))); break;
        case 'i': case 'l': v = make_int(static_cast<int32_t>(get_le(p, 4))); break;
        case 'c': v = make_string(reinterpret_cast<const char*>(p), 1); break;
        case 'f': {
          uint32_t bits = static_cast<uint32_t>(get_le(p, 4));
          float f;
          std::memcpy(&f, &bits, 4);
          v = make_float(f);
          break;
        }
        case 'd': {
          uint64_t bits = get_le(p, 8);
          double d;
          std::memcpy(&d, &bits, 8);
          v = make_float(d);
          break;
        }
        default:
          error_set_text(StructError, "bad char in fmt");
          return nullptr;
      }
      if (!v || list_append(list, v) != 0) return nullptr;
      pos += isize;
    }
  }
  if (r < 0) return nullptr;
  return list_to_tuple(list);
}

const MethodEntry struct_methods[] = {
    {"calcsize", struct_calcsize, 0, nullptr},
    {"pack", struct_pack, ARGS_AS_TUPLE, nullptr},
    {"unpack", struct_unpack, 0, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void init_struct() {
  Object* m = init_module("struct", struct_methods, nullptr, nullptr, API_VERSION);
  Object* d = module_dict(m);
  if (!StructError) {
    Ref<> e = make_string_from_text("struct.error");
    StructError = e.release();
  }
  if (!d || !StructError || dict_set_text(d, "error", StructError) != 0)
    fatal_error("can't initialize module struct");
}

}  // namespace quelm
