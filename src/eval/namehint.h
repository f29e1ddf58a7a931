// Slot hints for name lookups: a remembered table index at which a name
// was last found in a dictionary.
//
// A hint is only a guess and never needs invalidating: it is trusted only
// when the slot it names is inside the dictionary's current table and holds
// the very same key object, and a dictionary holds each key at most once, so
// the value there is what a full lookup would return.  Names in code objects
// and keys stored by text are interned, so the same object is the rule.
#pragma once

#include <cstdint>

#include "core/object.h"
#include "objects/dictobject.h"

namespace quelm {

/// The value of `key` in the dictionary `d` when the hinted slot holds it,
/// else null (meaning "unknown": do a full lookup).
inline Object* dict_hint_get(Object* d, Object* key, uint32_t hint) {
  auto* mp = static_cast<DictObject*>(d);
  if (hint < uint32_t(mp->size)) [[likely]] {
    DictEntry* ep = &mp->table[hint];
    if (ep->key == key) return ep->value;
  }
  return nullptr;
}

/// A full lookup of the string `key` in the dictionary `d` (dict_get_string)
/// that also records the slot holding `key` itself in *hint.  Borrowed value
/// or null (no error when absent).
Object* dict_hint_lookup(Object* d, Object* key, uint32_t* hint);

}  // namespace quelm
