// Dictionaries: open-addressing hash tables with prime sizes probed by
// double hashing, type "dictionary".  Deleted slots hold the shared dummy
// key so probe chains stay intact.  String keys use their cached hash.
//
// Invariants: `size` is 0 (no table) or a prime of the size list; `used`
// live entries plus deleted slots make `fill`; a table always keeps at
// least one never-used slot, so every probe ends.  `changes` counts changes
// of the key layout (new key in a slot, deletion, resize, clear) so that a
// lookup that ran user code (__cmp__) can tell that it must start again.
#pragma once

#include <cstdint>

#include "core/object.h"

namespace quelm {

struct DictEntry {
  int32_t hash;
  Object* key;    // null: never used; dummy: deleted
  Object* value;
};

struct DictObject : Object {
  int fill;
  int used;
  int size;
  DictEntry* table;
  uint32_t changes;  // bumped on every change of the key layout
};

extern TypeObject DictType;

inline bool is_dict(Object* o) { return o->type == &DictType; }

Ref<> make_dict();
/// Borrowed value or null (no error when absent; error when unhashable).
/// May run user code (__hash__, __cmp__).
Object* dict_get(Object* d, Object* key);
int dict_set(Object* d, Object* key, Object* value);
/// KeyError with the key when absent.
int dict_del(Object* d, Object* key);
void dict_clear(Object* d);
/// Iteration from *pos = 0; borrowed key and value; 0 at the end.
int dict_next(Object* d, int* pos, Object** key, Object** value);
Ref<> dict_keys(Object* d);
Ref<> dict_values(Object* d);
Ref<> dict_items(Object* d);
int dict_size(Object* d);
Object* dict_get_text(Object* d, const char* name);
int dict_set_text(Object* d, const char* name, Object* value);
int dict_del_text(Object* d, const char* name);
/// Frees the dictionary objects and small tables kept for reuse (for leak
/// checkers: afterwards every dictionary is a fresh allocation).
void dict_free_lists_clear();
/// Lookup with a string key whose hash is cached: the fast path for names.
/// Borrowed value or null (no error when absent).
Object* dict_get_string(Object* d, Object* key);

// The shared name cache: one string object most recently used as a text key
// or as an attribute name, and its characters.  dict_*_text compare the
// given text pointer (not its contents) with the cached characters.

/// The cached string object for `name` (borrowed): the cached object when
/// `name` is its character pointer, else a new string made from `name`,
/// which replaces the cache.  Null with MemoryError on failure (the cache is
/// then empty).  Callers that run user code afterwards must take their own
/// reference.
Object* name_cache_lookup(const char* name);
/// Makes the string object `name` the cached one (unless it already is) and
/// returns its characters, for get_attribute_obj / set_attribute_obj.
const char* name_cache_store(Object* name);
/// Empties the cache (at shutdown).
void name_cache_clear();

}  // namespace quelm
