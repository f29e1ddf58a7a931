// Plain integers: signed 32-bit values of type "int".
//
// Int objects never go back to the general allocator.  Free objects are
// chained through their type field into one free list, refilled a block of
// 83 objects at a time; blocks are never released.  The values -1 ... 99 are
// shared: the cache holds one reference to each for the rest of the run.
//
// All arithmetic is done in 64 bits and range-checked before the result is
// stored, so no operation depends on signed overflow.
#include "objects/intobject.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "core/error.h"
#include "core/memory.h"
#include "objects/floatobject.h"
#include "objects/longobject.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"

namespace quelm {

// Shared with the inline fast paths of intobject.h.
IntObject* int_free_list = nullptr;
IntObject* int_small_ints[INT_SMALL_MAX - INT_SMALL_MIN + 1];

namespace {

constexpr int BLOCK_OBJECTS = 83;
constexpr int SMALL_MIN = INT_SMALL_MIN;
constexpr int SMALL_MAX = INT_SMALL_MAX;

// Free objects are linked through their `type` field.
IntObject*& free_list = int_free_list;
IntObject** const small_ints = int_small_ints;

inline IntObject*& next_free(IntObject* o) {
  return *reinterpret_cast<IntObject**>(&o->type);
}

IntObject* refill_free_list() {
  auto* block = static_cast<IntObject*>(mem_alloc(sizeof(IntObject) * BLOCK_OBJECTS));
  if (!block) return nullptr;
  // Chain the block so the first object is handed out first.
  for (int i = 0; i < BLOCK_OBJECTS - 1; ++i) next_free(&block[i]) = &block[i + 1];
  next_free(&block[BLOCK_OBJECTS - 1]) = nullptr;
  return block;
}

void int_destroy(Object* o) {
  auto* v = static_cast<IntObject*>(o);
  next_free(v) = free_list;
  free_list = v;
}

inline bool fits_int(int64_t x) { return x >= INT32_MIN && x <= INT32_MAX; }

std::nullptr_t overflow(const char* what) {
  error_set_text(OverflowError, what);
  return nullptr;
}

std::nullptr_t zero_division() {
  error_set_text(ZeroDivisionError, "integer division or modulo");
  return nullptr;
}

inline int32_t iv(Object* o) { return int_value(o); }

int int_print(Object* o, FILE* fp, int) {
  std::fprintf(fp, "%" PRId32, iv(o));
  return 0;
}

Ref<> int_repr(Object* o) {
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "%" PRId32, iv(o));
  return make_string(buf, n);
}

int int_compare(Object* v, Object* w) {
  int32_t a = iv(v), b = iv(w);
  return a < b ? -1 : (a > b ? 1 : 0);
}

int32_t int_hash(Object* o) {
  int32_t x = iv(o);
  return x == -1 ? -2 : x;
}

Ref<> int_add(Object* v, Object* w) {
  int64_t x = int64_t(iv(v)) + iv(w);
  if (!fits_int(x)) return overflow("integer addition");
  return make_int(int32_t(x));
}

Ref<> int_sub(Object* v, Object* w) {
  int64_t x = int64_t(iv(v)) - iv(w);
  if (!fits_int(x)) return overflow("integer subtraction");
  return make_int(int32_t(x));
}

// The product is refused whenever its magnitude reaches 2^31, even when the
// signed result would be exactly -2^31; only -2147483648 times 1 (either
// order) passes with that magnitude.
Ref<> int_mul(Object* v, Object* w) {
  int32_t a = iv(v), b = iv(w);
  int64_t x = int64_t(a) * b;
  if (x > INT32_MAX || x < -int64_t(INT32_MAX)) {
    bool min_times_one = (a == INT32_MIN && b == 1) || (b == INT32_MIN && a == 1);
    if (!min_times_one) return overflow("integer multiplication");
  }
  return make_int(int32_t(x));
}

// Floor division of 32-bit values in 64 bits.  Returns false for a zero
// divisor (no error set).
bool floor_divmod(int64_t a, int64_t b, int64_t* q, int64_t* r) {
  if (b == 0) return false;
  int64_t qq = a / b, rr = a % b;
  if (rr != 0 && ((rr < 0) != (b < 0))) {
    rr += b;
    qq -= 1;
  }
  *q = qq;
  *r = rr;
  return true;
}

Ref<> int_div(Object* v, Object* w) {
  int64_t q, r;
  if (!floor_divmod(iv(v), iv(w), &q, &r)) return zero_division();
  if (!fits_int(q)) return overflow("integer division");
  return make_int(int32_t(q));
}

Ref<> int_mod(Object* v, Object* w) {
  int64_t q, r;
  if (!floor_divmod(iv(v), iv(w), &q, &r)) return zero_division();
  return make_int(int32_t(r));
}

Ref<> int_divmod(Object* v, Object* w) {
  int64_t q, r;
  if (!floor_divmod(iv(v), iv(w), &q, &r)) return zero_division();
  if (!fits_int(q)) return overflow("integer division");
  Ref<> t = make_tuple(2);
  if (!t) return nullptr;
  Ref<> qo = make_int(int32_t(q));
  if (!qo) return nullptr;
  Ref<> ro = make_int(int32_t(r));
  if (!ro) return nullptr;
  tuple_item(t, 0) = qo.release();
  tuple_item(t, 1) = ro.release();
  return t;
}

// Binary exponentiation from the low bit.  With a modulus, result and base
// are reduced by the truncating remainder after each step and the final
// result by the floor remainder.  Every intermediate is kept in 64 bits, so
// a modulus of -1 or a dividend of -2147483648 cannot trap.
Ref<> int_pow(Object* v, Object* w, Object* z) {
  // A three-argument pow() may pair an int with an instance that has no
  // __coerce__ (its coercion leaves the pair as it is): refuse, never read
  // another type's fields as an int.
  if (!is_int(w)) {
    error_bad_argument();
    return nullptr;
  }
  int64_t base = iv(v), exp = iv(w), mod = 0;
  if (exp < 0) {
    error_set_text(ValueError, "integer to the negative power");
    return nullptr;
  }
  bool has_mod = false;
  if (z && z != None) {
    if (!is_int(z)) {
      error_bad_argument();
      return nullptr;
    }
    mod = iv(z);
    if (mod == 0) return zero_division();
    has_mod = true;
  }
  int64_t result = 1;
  while (exp > 0) {
    if (exp & 1) {
      result *= base;
      if (base == 0) break;
      if (!fits_int(result)) return overflow("integer pow()");
    }
    exp >>= 1;
    if (exp == 0) break;
    base *= base;
    if (!fits_int(base)) return overflow("integer pow()");
    if (has_mod) {
      result %= mod;
      base %= mod;
    }
  }
  if (has_mod) {
    int64_t q = 0, r = 0;
    floor_divmod(result, mod, &q, &r);
    result = r;
  }
  return make_int(int32_t(result));
}

Ref<> int_neg(Object* v) {
  int32_t a = iv(v);
  if (a == INT32_MIN) return overflow("integer negation");
  return make_int(-a);
}

Ref<> int_pos(Object* v) { return newref(v); }

Ref<> int_abs(Object* v) {
  if (iv(v) >= 0) return newref(v);
  return int_neg(v);
}

int int_nonzero(Object* v) { return iv(v) != 0; }

Ref<> int_invert(Object* v) { return make_int(~iv(v)); }

Ref<> negative_shift() {
  error_set_text(ValueError, "negative shift count");
  return nullptr;
}

Ref<> int_lshift(Object* v, Object* w) {
  int32_t a = iv(v), b = iv(w);
  if (b < 0) return negative_shift();
  if (a == 0 || b == 0) return newref(v);
  if (b >= 32) return make_int(0);
  return make_int(int32_t(uint32_t(a) << b));
}

Ref<> int_rshift(Object* v, Object* w) {
  int32_t a = iv(v), b = iv(w);
  if (b < 0) return negative_shift();
  if (a == 0 || b == 0) return newref(v);
  if (b >= 32) return make_int(a < 0 ? -1 : 0);
  return make_int(a >> b);  // arithmetic shift (defined since C++20)
}

Ref<> int_and(Object* v, Object* w) { return make_int(iv(v) & iv(w)); }
Ref<> int_xor(Object* v, Object* w) { return make_int(iv(v) ^ iv(w)); }
Ref<> int_or(Object* v, Object* w) { return make_int(iv(v) | iv(w)); }

Ref<> int_int(Object* v) { return newref(v); }
Ref<> int_long(Object* v) { return long_from_int(iv(v)); }
Ref<> int_float(Object* v) { return make_float(double(iv(v))); }

// Magnitude of a value as unsigned, so -2147483648 gives 2147483648.
inline uint32_t magnitude(int32_t a) {
  return a < 0 ? uint32_t(0) - uint32_t(a) : uint32_t(a);
}

Ref<> int_oct(Object* v) {
  int32_t a = iv(v);
  char buf[24];
  int n;
  if (a == 0)
    n = std::snprintf(buf, sizeof buf, "0");
  else if (a > 0)
    n = std::snprintf(buf, sizeof buf, "0%" PRIo32, uint32_t(a));
  else
    n = std::snprintf(buf, sizeof buf, "-0%" PRIo32, magnitude(a));
  return make_string(buf, n);
}

Ref<> int_hex(Object* v) {
  int32_t a = iv(v);
  char buf[24];
  int n;
  if (a >= 0)
    n = std::snprintf(buf, sizeof buf, "0x%" PRIx32, uint32_t(a));
  else
    n = std::snprintf(buf, sizeof buf, "-0x%" PRIx32, magnitude(a));
  return make_string(buf, n);
}

const NumberOps int_as_number = {
    .nb_add = int_add,
    .nb_subtract = int_sub,
    .nb_multiply = int_mul,
    .nb_divide = int_div,
    .nb_remainder = int_mod,
    .nb_divmod = int_divmod,
    .nb_power = int_pow,
    .nb_negative = int_neg,
    .nb_positive = int_pos,
    .nb_absolute = int_abs,
    .nb_nonzero = int_nonzero,
    .nb_invert = int_invert,
    .nb_lshift = int_lshift,
    .nb_rshift = int_rshift,
    .nb_and = int_and,
    .nb_xor = int_xor,
    .nb_or = int_or,
    .nb_coerce = nullptr,
    .nb_int = int_int,
    .nb_long = int_long,
    .nb_float = int_float,
    .nb_oct = int_oct,
    .nb_hex = int_hex,
};

// Digit value of a character in bases up to 36, or 99 for anything else.
inline int digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

TypeObject IntType{{
    .name = "int",
    .basic_size = sizeof(IntObject),
    .destroy = int_destroy,
    .print = int_print,
    .compare = int_compare,
    .repr = int_repr,
    .number = &int_as_number,
    .hash = int_hash,
}};

Ref<> make_int(int32_t v) {
  bool small = v >= SMALL_MIN && v <= SMALL_MAX;
  if (small) {
    if (IntObject* cached = small_ints[v - SMALL_MIN]) return newref(cached);
  }
  if (!free_list) {
    free_list = refill_free_list();
    if (!free_list) return error_no_memory();
  }
  IntObject* o = free_list;
  free_list = next_free(o);
  o->refcount = 1;
  o->type = &IntType;
  o->value = v;
  if (small) {
    small_ints[v - SMALL_MIN] = o;
    incref(o);
  }
  return steal(o);
}

int32_t int_value_of(Object* o) {
  if (!o) {
    error_bad_argument();
    return -1;
  }
  if (is_int(o)) return int_value(o);
  const NumberOps* nb = o->type->number;
  if (!nb || !nb->nb_int) {
    error_bad_argument();
    return -1;
  }
  Ref<> r = nb->nb_int(o);
  if (!r) return -1;
  if (!is_int(r)) {
    error_set_text(TypeError, "nb_int should return int object");
    return -1;
  }
  return int_value(r);
}

uint32_t string_to_unsigned(const char* text, const char** end, int base) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  if (base != 0 && (base < 2 || base > 36)) {
    if (end) *end = text;
    return 0;
  }
  while (*p && std::isspace(*p)) ++p;
  if (base == 0) {
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
      base = 16;
      p += 2;
    } else if (p[0] == '0') {
      base = 8;
    } else {
      base = 10;
    }
  } else if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p += 2;
  }
  // Accumulate exactly in 64 bits; once past 32 bits the value is pinned
  // as overflowed but the remaining digits are still consumed.
  uint64_t result = 0;
  bool overflowed = false;
  for (;;) {
    int d = digit_value(*p);
    if (d >= base) break;
    ++p;
    if (!overflowed) {
      result = result * unsigned(base) + unsigned(d);
      if (result > UINT32_MAX) overflowed = true;
    }
  }
  if (end) *end = reinterpret_cast<const char*>(p);
  if (overflowed) {
    errno = ERANGE;
    return UINT32_MAX;
  }
  return uint32_t(result);
}

int32_t string_to_signed(const char* text, const char** end, int base) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p && std::isspace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  uint32_t u = string_to_unsigned(reinterpret_cast<const char*>(p), end, base);
  int64_t result = u;
  if (u > uint32_t(INT32_MAX)) {
    if (negative && u == uint32_t(INT32_MAX) + 1u) {
      return INT32_MIN;
    }
    errno = ERANGE;
    result = INT32_MAX;
  }
  return int32_t(negative ? -result : result);
}

}  // namespace quelm
