// Slot hints for name lookups (see namehint.h).  The full lookup is the
// dictionary's own; finding the slot walks the same probe sequence the
// dictionary uses, looking for the key by address.  Should that walk not
// find it (an equal but distinct key object), no hint is recorded and the
// next lookup is a full one again.
#include "eval/namehint.h"

#include "objects/stringobject.h"

namespace quelm {

namespace {

inline uint32_t probe_step(uint32_t h, uint32_t size) {
  uint32_t x = h, step;
  do {
    x = x * 3u + 1u;
    step = x % size;
  } while (step == 0);
  return step;
}

}  // namespace

Object* dict_hint_lookup(Object* d, Object* key, uint32_t* hint) {
  Object* v = dict_get_string(d, key);
  if (!v || !is_string(key)) return v;
  auto* mp = static_cast<DictObject*>(d);
  uint32_t size = uint32_t(mp->size);
  if (!mp->table || size == 0) return v;
  uint32_t h = uint32_t(string_hash(key));
  uint32_t i = h % size;
  uint32_t step = 0;  // worked out at the first slot that does not hold the key
  for (uint32_t n = 0; n < size; n++) {
    Object* k = mp->table[i].key;
    if (k == key) {
      *hint = i;
      break;
    }
    if (!k) break;
    if (step == 0) step = probe_step(h, size);
    i = (i + step) % size;
  }
  return v;
}

}  // namespace quelm
