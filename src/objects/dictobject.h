// Dictionaries: open-addressing hash tables with prime sizes probed by
// double hashing, type "dictionary".  Deleted slots hold the shared dummy
// key so probe chains stay intact.  String keys use their cached hash.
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
/// Lookup with a string key whose hash is cached: the fast path for names.
Object* dict_get_string(Object* d, Object* key);

}  // namespace quelm
