// The built-in module "md5": MD5 message digests (RFC 1321) computed
// incrementally through digest objects of type "md5".
//
// A context holds the chaining words A B C D, the message length in bits
// as two 32-bit words (low first) and the bytes of the current incomplete
// 64-byte block; buffered bytes = (bit count / 8) mod 64.  digest() pads a
// copy, so a digest object can keep taking data after being read.
#include "modules/md5module.h"

#include <cstdint>
#include <cstring>

#include "core/error.h"
#include "core/modsupport.h"
#include "objects/methodobject.h"
#include "objects/stringobject.h"
#include "runtime/run.h"

namespace quelm {

namespace {

// Computes digests by passing bytes through md5_update, which buffers partial input and hands full
// blocks to md5_transform to be mixed into the chaining words. md5_final sends padding and the
// message length down the same update path. Script objects embed a context: the module functions
// create one and may feed it initial data, and the object's methods then work on it. A context
// must go through md5_init before its first update, which new_md5 takes care of.
struct Md5Context {
  uint32_t state[4];
  uint32_t count[2];  // bits, low word first
  unsigned char buffer[64];
};

/// Overwrites memory in a way the optimiser may not drop.
void wipe(void* p, size_t n) {
  volatile unsigned char* q = static_cast<volatile unsigned char*>(p);
  while (n--) *q++ = 0;
}

// s must stay within 1 to 31, because shifting a 32-bit value by 32 is undefined; the amounts in
// the shifts table run from 4 to 23.
inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// Selects bit by bit: where x has a 1 the result takes y's bit, elsewhere z's. md5_g likewise
// chooses between x and y, with z as the selector.
inline uint32_t md5_f(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t md5_g(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t md5_h(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t md5_i(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// The per-step shift amounts and sine-derived constants of RFC 1321.
constexpr int shifts[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
constexpr uint32_t sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

/// The compression function over one 64-byte block.
void md5_transform(uint32_t state[4], const unsigned char block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i)
    x[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 |
           uint32_t(block[4 * i + 2]) << 16 | uint32_t(block[4 * i + 3]) << 24;
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int k;
    // Each round of 16 steps reads all 16 words in its own order; step 17, for instance, takes
    // word (5 * 17 + 1) % 16 = 6.
    switch (i / 16) {
      case 0: f = md5_f(b, c, d); k = i; break;
      case 1: f = md5_g(b, c, d); k = (5 * i + 1) % 16; break;
      case 2: f = md5_h(b, c, d); k = (3 * i + 5) % 16; break;
      default: f = md5_i(b, c, d); k = (7 * i) % 16; break;
    }
    // d is saved first because the next line overwrites it, and a is replaced last because the new
    // b still needs its old value.
    uint32_t t = d;
    d = c;
    c = b;
    b = b + rotl(a + f + x[k] + sines[i], shifts[i]);
    a = t;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  wipe(x, sizeof x);
}

void md5_init(Md5Context* ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->count[0] = ctx->count[1] = 0;
  std::memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void md5_update(Md5Context* ctx, const unsigned char* input, uint32_t len) {
  uint32_t index = (ctx->count[0] >> 3) & 0x3f;
  // The shift drops the top three bits of len, which len >> 29 later adds to the high word. A
  // wrapped sum is smaller than the old low word, which signals the carry: 0xfffffff8 plus 8 bits
  // gives 0 and adds one to count[1].
  uint32_t low = ctx->count[0] + (len << 3);
  if (low < ctx->count[0]) ++ctx->count[1];
  ctx->count[0] = low;
  ctx->count[1] += len >> 29;
  uint32_t part = 64 - index;
  uint32_t i = 0;
  // With 60 bytes buffered and 10 arriving, part is 4: four bytes complete the block, it is
  // transformed, and the other six go to the buffer's start. When len is below part, i stays 0 and
  // the input is appended.
  if (len >= part) {
    std::memcpy(ctx->buffer + index, input, part);
    md5_transform(ctx->state, ctx->buffer);
    for (i = part; i + 63 < len; i += 64) md5_transform(ctx->state, input + i);
    index = 0;
  }
  std::memcpy(ctx->buffer + index, input + i, len - i);
}

/// The digest of everything added so far; the context is left as it was.
void md5_final(const Md5Context* ctx, unsigned char digest[16]) {
  Md5Context work = *ctx;
  unsigned char bits[8];
  // The length is captured before padding, since md5_update counts the padding bytes into
  // work.count too.
  for (int i = 0; i < 4; ++i) {
    bits[i] = static_cast<unsigned char>(work.count[0] >> (8 * i));
    bits[4 + i] = static_cast<unsigned char>(work.count[1] >> (8 * i));
  }
  static const unsigned char padding[64] = {0x80};
  uint32_t index = (work.count[0] >> 3) & 0x3f;
  // Pads to 56 mod 64, leaving room for the 8 length bytes that complete the last block. The
  // result is 1 to 64, so the 0x80 marker is always included: index 55 gives 1, index 56 gives 64.
  uint32_t padlen = index < 56 ? 56 - index : 120 - index;
  md5_update(&work, padding, padlen);
  md5_update(&work, bits, 8);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<unsigned char>(work.state[i] >> (8 * j));
  wipe(&work, sizeof work);
}

struct Md5Object : Object {
  Md5Context ctx;
};

extern TypeObject Md5Type;

inline Md5Object* as_md5(Object* o) { return static_cast<Md5Object*>(o); }

Ref<> new_md5() {
  auto* m = alloc<Md5Object>(&Md5Type);
  if (!m) return nullptr;
  md5_init(&m->ctx);
  return steal(m);
}

void md5_destroy(Object* o) {
  wipe(&as_md5(o)->ctx, sizeof(Md5Context));
  free_object(o);
}

Ref<> md5_update_method(Object* self, Object* args) {
  const char* data;
  int len;
  if (!getargs(args, "s#", &data, &len)) return nullptr;
  md5_update(&as_md5(self)->ctx, reinterpret_cast<const unsigned char*>(data),
             static_cast<uint32_t>(len));
  return new_none();
}

Ref<> md5_digest_method(Object* self, Object* args) {
  if (!getargs(args, "")) return nullptr;
  unsigned char digest[16];
  md5_final(&as_md5(self)->ctx, digest);
  return make_string(reinterpret_cast<char*>(digest), 16);
}

Ref<> md5_copy_method(Object* self, Object* args) {
  if (!getargs(args, "")) return nullptr;
  Ref<> m = new_md5();
  if (!m) return nullptr;
  // Copies chaining words, bit count and buffered bytes by value, so later updates to either
  // object leave the other unchanged.
  as_md5(m)->ctx = as_md5(self)->ctx;
  return m;
}

const MethodEntry md5_methods[] = {
    {"update", md5_update_method, 0, nullptr},
    {"digest", md5_digest_method, 0, nullptr},
    {"copy", md5_copy_method, 0, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

Ref<> md5_getattr(Object* o, const char* name) { return find_method(md5_methods, o, name); }

TypeObject Md5Type{{
    .name = "md5",
    .basic_size = sizeof(Md5Object),
    .destroy = md5_destroy,
    .get_attr = md5_getattr,
}};

Ref<> md5_new(Object*, Object* args) {
  const char* data = nullptr;
  int len = 0;
  if (!getargs_tuple(args, "|s#", &data, &len)) return nullptr;
  Ref<> m = new_md5();
  if (!m) return nullptr;
  // data stays null when the optional argument is omitted, and the object keeps its initial state.
  if (data)
    md5_update(&as_md5(m)->ctx, reinterpret_cast<const unsigned char*>(data),
               static_cast<uint32_t>(len));
  return m;
}

const MethodEntry md5_module_methods[] = {
    {"new", md5_new, ARGS_AS_TUPLE, nullptr},
    {"md5", md5_new, ARGS_AS_TUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void init_md5() {
  Object* m = init_module("md5", md5_module_methods, nullptr, nullptr, API_VERSION);
  // An error left pending is fatal too, even if a module was returned.
  if (!m || error_current()) fatal_error("can't initialize module md5");
}

}  // namespace quelm
