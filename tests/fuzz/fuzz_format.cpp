// Fuzz target: '%' string formatting.  The input up to the first NUL byte
// is the format; each following byte makes one argument (its low three
// bits pick the kind, the next bytes give the value).  With the kind byte
// 7 first the arguments become a dictionary keyed "a", "b", ... for
// "%(name)" formats; otherwise they form a tuple, or a single value when
// there is only one.
#include <cstring>

#include "fuzz_support.h"
#include "objects/dictobject.h"
#include "objects/floatobject.h"
#include "objects/intobject.h"
#include "objects/longobject.h"
#include "objects/stringformat.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"

namespace {

using namespace quelm;

int32_t take32(const uint8_t*& p, const uint8_t* end) {
  uint32_t v = 0;
  for (int i = 0; i < 4 && p < end; ++i) v = (v << 8) | *p++;
  return static_cast<int32_t>(v);
}

Ref<> make_arg(const uint8_t*& p, const uint8_t* end) {
  int kind = *p++ & 7;
  switch (kind) {
    case 0: return make_int(take32(p, end));
    case 1: return make_int(static_cast<int8_t>(p < end ? *p++ : 0));
    case 2: {
      int32_t a = take32(p, end);
      return make_float(static_cast<double>(a) / 7.0 * (a & 1 ? 1e300 : 1e-3));
    }
    case 3: {
      int64_t n = p < end ? *p++ % 24 : 0;
      if (n > end - p) n = end - p;
      Ref<> s = make_string(reinterpret_cast<const char*>(p), n);
      p += n;
      return s;
    }
    case 4: {
      int32_t a = take32(p, end);
      Ref<> l = long_from_int(a);
      if (!l) return nullptr;
      Ref<> b = long_from_int64(int64_t(a) * 1000003);
      if (!b) return nullptr;
      return long_mul(l, b);
    }
    case 5: return newref(None);
    case 6: {
      Ref<> t = make_tuple(2);
      if (!t) return nullptr;
      if (tuple_set(t, 0, make_int(1)) < 0 || tuple_set(t, 1, make_string_from_text("x")) < 0)
        return nullptr;
      return t;
    }
    default: return make_float(0.5);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setup_once();
  const uint8_t* nul = static_cast<const uint8_t*>(memchr(data, 0, size));
  size_t flen = nul ? static_cast<size_t>(nul - data) : size;
  const uint8_t* p = nul ? nul + 1 : data + size;
  const uint8_t* end = data + size;
  Ref<> fmt = make_string(reinterpret_cast<const char*>(data), static_cast<int64_t>(flen));
  if (!fmt) return 0;
  bool mapping = p < end && (*p & 7) == 7;
  if (mapping) ++p;
  Ref<> items[16];
  int n = 0;
  while (p < end && n < 16) {
    items[n] = make_arg(p, end);
    if (!items[n]) {
      fuzz::finish();
      return 0;
    }
    ++n;
  }
  Ref<> args;
  if (mapping) {
    args = make_dict();
    for (int i = 0; args && i < n; ++i) {
      char key[2] = {static_cast<char>('a' + i), 0};
      if (dict_set_text(args, key, items[i]) != 0) args = nullptr;
    }
  } else if (n == 1) {
    args = items[0];
  } else {
    args = make_tuple(n);
    for (int i = 0; args && i < n; ++i)
      if (tuple_set(args, i, items[i]) < 0) args = nullptr;
  }
  if (args) {
    Ref<> r = format_string(fmt, args);
    if (!r && !error_current()) fatal_error("format failed without an exception");
  }
  fuzz::finish();
  return 0;
}
