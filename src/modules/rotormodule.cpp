// The built-in module "rotor": a software wheel cipher.  A rotor object has
// n wheels, each a permutation of the 256 byte values with its inverse, a
// position and an odd advance.  The wheels are derived from the key
// through a Wichmann-Hill generator seeded from three 16-bit key words.
//
// Invariants: the four wheel arrays are allocated together at creation
// and live as long as the object; `initialised` is 1 only while the wheels
// match the current key words.  Enciphered data depends on every detail of
// the key mixing, the generator's rounding and the order of draws, so none
// of them may change.
//
// This is a toy cipher kept for compatibility with data it made; it gives
// no real secrecy.
#include "modules/rotormodule.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/error.h"
#include "core/memory.h"
#include "core/modsupport.h"
#include "objects/methodobject.h"
#include "objects/stringobject.h"
#include "runtime/run.h"

namespace quelm {

namespace {

/// Starting values of the three key-mixing accumulators.  Fixed for all
/// builds: enciphered data depends on them.
constexpr uint16_t KEY_START[3] = {0x6b1d, 0x3a95, 0x52e7};

/// Wheels: permutations of this many positions.
constexpr int WHEEL_SIZE = 256;

struct RotorObject : Object {
  int32_t seed[3];
  uint16_t key[3];
  int initialised;
  int size;       // always WHEEL_SIZE
  int rotors;     // n
  unsigned char* forward;    // n * 256, owned
  unsigned char* inverse;    // n * 256, owned
  unsigned char* positions;  // n, owned
  unsigned char* advances;   // n, owned
};

extern TypeObject RotorType;

inline RotorObject* as_rotor(Object* o) { return static_cast<RotorObject*>(o); }

// ---------------------------------------------------------------------------
// Key mixing and the random generator.

inline uint16_t rot3(uint16_t x) { return static_cast<uint16_t>((x << 3) | (x >> 13)); }

void reset_seeds(RotorObject* r) {
  for (int i = 0; i < 3; ++i) r->seed[i] = static_cast<int16_t>(r->key[i]);
}

/// Derives the key words from a key, which ends at its first NUL byte.
void set_key(RotorObject* r, const char* key, int len) {
  uint16_t k0 = KEY_START[0], k1 = KEY_START[1], k2 = KEY_START[2];
  for (int i = 0; i < len && key[i] != '\0'; ++i) {
    uint16_t c = static_cast<unsigned char>(key[i]);
    k0 = static_cast<uint16_t>(rot3(k0) + c);
    k1 = static_cast<uint16_t>(rot3(k1) ^ c);
    k2 = static_cast<uint16_t>(rot3(k2) - c);
  }
  r->key[0] = k0;
  r->key[1] = static_cast<uint16_t>(k1 | 1);
  r->key[2] = k2;
  r->initialised = 0;
  reset_seeds(r);
}

/// The next number of the Wichmann-Hill generator, in [0, 1), single
/// precision.
float random_number(RotorObject* r) {
  int32_t x = r->seed[0], y = r->seed[1], z = r->seed[2];
  x = 171 * (x % 177) - 2 * (x / 177);
  y = 172 * (y % 176) - 35 * (y / 176);
  z = 170 * (z % 178) - 63 * (z / 178);
  if (x < 0) x += 30269;
  if (y < 0) y += 30307;
  if (z < 0) z += 30323;
  r->seed[0] = x;
  r->seed[1] = y;
  r->seed[2] = z;
  const float rx = 1.0f / 30269.0f;
  const float ry = 1.0f / 30307.0f;
  const float rz = 1.0f / 30323.0f;
  long double sum = static_cast<long double>(x) * rx + static_cast<long double>(y) * ry +
                    static_cast<long double>(z) * rz;
  float v = static_cast<float>(static_cast<long double>(static_cast<float>(sum)) - floorl(sum));
  if (v >= 1.0f) v = 0.0f;
  return v;
}

/// A random integer in [0, k).
int rand_below(RotorObject* r, int k) {
  float v = random_number(r) * static_cast<float>(k);
  int16_t t = static_cast<int16_t>(static_cast<int>(v));
  return t % k;
}

// ---------------------------------------------------------------------------
// The wheels.

void build_wheels(RotorObject* r) {
  reset_seeds(r);
  for (int i = 0; i < r->rotors; ++i) {
    r->positions[i] = static_cast<unsigned char>(rand_below(r, WHEEL_SIZE));
    r->advances[i] = static_cast<unsigned char>(2 * rand_below(r, 128) + 1);
    unsigned char* fwd = r->forward + int64_t(i) * WHEEL_SIZE;
    unsigned char* inv = r->inverse + int64_t(i) * WHEEL_SIZE;
    for (int j = 0; j < WHEEL_SIZE; ++j) fwd[j] = static_cast<unsigned char>(j);
    for (int k = WHEEL_SIZE; k >= 2;) {
      int j = rand_below(r, k);
      --k;
      unsigned char t = fwd[j];
      fwd[j] = fwd[k];
      fwd[k] = t;
      inv[fwd[k]] = static_cast<unsigned char>(k);
    }
    inv[fwd[0]] = 0;
  }
  r->initialised = 1;
}

void step_wheels(RotorObject* r) {
  int n = r->rotors;
  for (int i = 0; i < n; ++i) {
    int s = r->positions[i] + r->advances[i];
    r->positions[i] = static_cast<unsigned char>(s % WHEEL_SIZE);
    if (s >= WHEEL_SIZE && i < n - 1)
      r->positions[i + 1] = static_cast<unsigned char>((r->positions[i + 1] + 1) % WHEEL_SIZE);
  }
}

unsigned char encipher(RotorObject* r, unsigned char c) {
  for (int i = 0; i < r->rotors; ++i)
    c = r->forward[int64_t(i) * WHEEL_SIZE + ((c ^ r->positions[i]) & 0xff)];
  step_wheels(r);
  return c;
}

unsigned char decipher(RotorObject* r, unsigned char c) {
  for (int i = r->rotors - 1; i >= 0; --i)
    c = static_cast<unsigned char>(r->positions[i] ^ r->inverse[int64_t(i) * WHEEL_SIZE + c]);
  step_wheels(r);
  return c;
}

// ---------------------------------------------------------------------------
// Objects and methods.

void rotor_destroy(Object* o) {
  RotorObject* r = as_rotor(o);
  mem_free(r->forward);
  mem_free(r->inverse);
  mem_free(r->positions);
  mem_free(r->advances);
  free_object(o);
}

Ref<> new_rotor(int n, const char* key, int len) {
  if (n < 1) {
    error_set_text(ValueError, "rotor count must be at least 1");
    return nullptr;
  }
  // Refuse counts whose tables could not be addressed as one block.
  if (int64_t(n) * WHEEL_SIZE > INT32_MAX) return error_no_memory();
  auto* r = alloc<RotorObject>(&RotorType);
  if (!r) return nullptr;
  r->forward = r->inverse = r->positions = r->advances = nullptr;
  r->size = WHEEL_SIZE;
  r->rotors = n;
  Ref<> result = steal(r);
  size_t table = static_cast<size_t>(n) * WHEEL_SIZE;
  r->forward = static_cast<unsigned char*>(mem_alloc(table));
  r->inverse = static_cast<unsigned char*>(mem_alloc(table));
  r->positions = static_cast<unsigned char*>(mem_alloc(static_cast<size_t>(n)));
  r->advances = static_cast<unsigned char*>(mem_alloc(static_cast<size_t>(n)));
  if (!r->forward || !r->inverse || !r->positions || !r->advances) return error_no_memory();
  set_key(r, key, len);
  return result;
}

/// Enciphers or deciphers a copy of the data; `rebuild` starts from freshly
/// built wheels.
Ref<> crypt(Object* self, Object* args, bool decrypting, bool rebuild) {
  RotorObject* r = as_rotor(self);
  const char* data;
  int len;
  if (!getargs(args, "s#", &data, &len)) return nullptr;
  // A fresh string (never a shared one-character string), allocated
  // before the wheels move.
  Ref<> result = make_string(nullptr, len);
  if (!result) return nullptr;
  if (len > 0) std::memcpy(str_chars(result), data, static_cast<size_t>(len));
  if (rebuild || !r->initialised) build_wheels(r);
  auto* p = reinterpret_cast<unsigned char*>(str_chars(result));
  for (int i = 0; i < len; ++i) p[i] = decrypting ? decipher(r, p[i]) : encipher(r, p[i]);
  return result;
}

Ref<> rotor_encrypt(Object* self, Object* args) { return crypt(self, args, false, true); }
Ref<> rotor_encryptmore(Object* self, Object* args) { return crypt(self, args, false, false); }
Ref<> rotor_decrypt(Object* self, Object* args) { return crypt(self, args, true, true); }
Ref<> rotor_decryptmore(Object* self, Object* args) { return crypt(self, args, true, false); }

Ref<> rotor_setkey(Object* self, Object* args) {
  const char* key;
  if (!getargs(args, "s", &key)) return nullptr;
  set_key(as_rotor(self), key, static_cast<int>(std::strlen(key)));
  return new_none();
}

const MethodEntry rotor_methods[] = {
    {"encrypt", rotor_encrypt, 0, nullptr},
    {"encryptmore", rotor_encryptmore, 0, nullptr},
    {"decrypt", rotor_decrypt, 0, nullptr},
    {"decryptmore", rotor_decryptmore, 0, nullptr},
    {"setkey", rotor_setkey, 0, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

Ref<> rotor_getattr(Object* o, const char* name) { return find_method(rotor_methods, o, name); }

TypeObject RotorType{{
    .name = "rotor",
    .basic_size = sizeof(RotorObject),
    .destroy = rotor_destroy,
    .get_attr = rotor_getattr,
}};

Ref<> rotor_newrotor(Object*, Object* args) {
  const char* key;
  int len;
  int n = 6;
  if (!getargs(args, "s#", &key, &len)) {
    error_clear();
    if (!getargs(args, "(s#i)", &key, &len, &n)) return nullptr;
  }
  return new_rotor(n, key, len);
}

const MethodEntry rotor_module_methods[] = {
    {"newrotor", rotor_newrotor, 0, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void init_rotor() {
  Object* m = init_module("rotor", rotor_module_methods, nullptr, nullptr, API_VERSION);
  if (!m || error_current()) fatal_error("can't initialize module rotor");
}

}  // namespace quelm
