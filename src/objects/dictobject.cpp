// Dictionaries, type "dictionary": open-addressing hash tables.
//
// The table size is 0 (no table yet) or a prime from `primes`.  A key with
// hash h is probed at i = h mod size, then repeatedly at i + step, where
// step is derived from h by x = x * 3 + 1 (32-bit) until x mod size is not
// 0.  A slot's key is null (never used), the shared dummy key (deleted) or a
// live key with its value.  A store grows the table first when fill * 3 >=
// size * 2 (deleted slots count), so a never-used slot always remains and
// every probe ends.  Growing rebuilds the table at the first prime above
// twice the live count, dropping the deleted slots.
//
// Comparing keys may run user code (__cmp__ of instances), which may change
// the dictionary.  A lookup holds a reference to the key it compares and
// starts again when the table, its size or its key layout (`changes`)
// changed meanwhile; stores re-check the load limit after such a lookup.
// Values are replaced before the old ones are released, so user code run by
// a release always sees a consistent dictionary.
#include "objects/dictobject.h"

#include <cstring>

#include "core/error.h"
#include "core/memory.h"
#include "core/modsupport.h"
#include "objects/intobject.h"
#include "objects/listobject.h"
#include "objects/methodobject.h"
#include "objects/stringobject.h"
#include "objects/textbuf.h"
#include "objects/tupleobject.h"

namespace quelm {

namespace {

const int32_t primes[] = {
    3,        7,         13,        31,        61,        127,       251,       509,
    1021,     2017,      4093,      5987,      9551,      15683,     19609,     31397,
    65521,    131071,    262139,    524287,    1048573,   2097143,   4194301,   8388593,
    16777213, 33554393,  67108859,  134217689, 268435399, 536870909, 1073741789,
};

// How often one lookup may start again because user code changed the
// dictionary under it before the lookup gives up with RuntimeError.
constexpr int MAX_LOOKUP_RESTARTS = 10000;

Object* dummy = nullptr;  // "<dummy key>", made with the first dictionary

Object* cached_name = nullptr;        // the name cache's string (owned)
const char* cached_chars = nullptr;   // its characters

inline DictObject* as_dict(Object* o) { return static_cast<DictObject*>(o); }

/// The hash of a key: the cached hash of a string, else hash_of.  -1 with
/// an error set when the key is unhashable.  May run user code.
inline int32_t key_hash(Object* key) {
  if (is_string(key)) return string_hash(key);
  return hash_of(key);
}

inline uint32_t probe_step(uint32_t h, uint32_t size) {
  uint32_t x = h, step;
  do {
    x = x * 3u + 1u;
    step = x % size;
  } while (step == 0);
  return step;
}

/// Outcome of a probe.
enum LookStatus { LOOK_OK = 0, LOOK_NO_TABLE = 1, LOOK_ERROR = -1 };

/// Finds the slot for `key`: the slot holding it, or where it would be
/// inserted (the first deleted slot met, else the never-used slot that ends
/// the probe).  LOOK_NO_TABLE when the dictionary has no table (possibly
/// because user code cleared it).  May run user code.
LookStatus lookdict(DictObject* mp, Object* key, int32_t hash, DictEntry** out) {
  int restarts = 0;
  for (;;) {
    DictEntry* table = mp->table;
    uint32_t size = uint32_t(mp->size);
    uint32_t changes = mp->changes;
    if (!table || size == 0) return LOOK_NO_TABLE;
    uint32_t h = uint32_t(hash);
    uint32_t i = h % size;
    uint32_t step = 0;  // worked out at the first slot that does not answer
    DictEntry* freeslot = nullptr;
    bool restart = false;
    for (;;) {
      DictEntry* ep = &table[i];
      Object* k = ep->key;
      if (!k) {
        *out = freeslot ? freeslot : ep;
        return LOOK_OK;
      }
      if (k == dummy) {
        if (!freeslot) freeslot = ep;
      } else if (ep->hash == hash) {
        if (k == key) {
          *out = ep;
          return LOOK_OK;
        }
        if (is_string(k) && is_string(key)) {
          // Equal strings have equal bytes; no user code runs here.
          if (str_size(k) == str_size(key) &&
              std::memcmp(str_chars(k), str_chars(key), size_t(str_size(k))) == 0) {
            *out = ep;
            return LOOK_OK;
          }
        } else {
          Ref<> hold = newref(k);
          bool had_error = error_current() != nullptr;
          int c = compare_objects(hold, key);
          // A comparison that could not be completed (nesting too deep)
          // leaves its error set: the lookup fails rather than guess.
          if (!had_error && error_current()) return LOOK_ERROR;
          if (mp->table != table || uint32_t(mp->size) != size || mp->changes != changes) {
            restart = true;
            break;
          }
          if (c == 0) {
            *out = ep;
            return LOOK_OK;
          }
        }
      }
      if (step == 0) step = probe_step(h, size);
      i = (i + step) % size;
    }
    if (restart && ++restarts > MAX_LOOKUP_RESTARTS) {
      error_set_text(RuntimeError, "dictionary changed during lookup");
      return LOOK_ERROR;
    }
  }
}

/// Puts a key known to be absent into a table without deleted slots (used
/// while rebuilding): the first never-used slot of its probe.
void insert_clean(DictObject* mp, int32_t hash, Object* key, Object* value) {
  uint32_t size = uint32_t(mp->size);
  uint32_t h = uint32_t(hash);
  uint32_t i = h % size;
  uint32_t step = probe_step(h, size);
  while (mp->table[i].key) i = (i + step) % size;
  DictEntry* ep = &mp->table[i];
  ep->hash = hash;
  ep->key = key;
  ep->value = value;
  ++mp->fill;
  ++mp->used;
}

// Small dictionaries are made and dropped all the time (instances, keyword
// arguments, class bodies), so released dictionary objects and released
// tables of the first size are kept for reuse.  A kept table is zeroed,
// exactly what a new one would be.
constexpr int FREE_DICT_LIMIT = 80;
DictObject* free_dicts = nullptr;  // chained through the type field
int free_dict_count = 0;
DictEntry* free_tables = nullptr;  // first-size tables, chained through entry 0's key
int free_table_count = 0;

inline DictObject*& next_free_dict(DictObject* mp) {
  return *reinterpret_cast<DictObject**>(&mp->type);
}

DictEntry* take_table(int32_t size) {
  if (size == primes[0] && free_tables) {
    DictEntry* t = free_tables;
    free_tables = reinterpret_cast<DictEntry*>(t[0].key);
    t[0].key = nullptr;
    --free_table_count;
    return t;
  }
  auto* t = static_cast<DictEntry*>(mem_alloc(size_t(size) * sizeof(DictEntry)));
  if (t) std::memset(t, 0, size_t(size) * sizeof(DictEntry));
  return t;
}

void give_table(DictEntry* t, int32_t size) {
  if (t && size == primes[0] && free_table_count < FREE_DICT_LIMIT) {
    std::memset(t, 0, size_t(size) * sizeof(DictEntry));
    t[0].key = reinterpret_cast<Object*>(free_tables);
    free_tables = t;
    ++free_table_count;
    return;
  }
  mem_free(t);
}

/// Rebuilds the table at the first prime above twice the live count; the
/// old table is kept on failure (MemoryError, -1).  Runs no user code.
int resize(DictObject* mp) {
  int64_t need = int64_t(mp->used) * 2;
  int32_t newsize = 0;
  for (int32_t p : primes)
    if (need < p) {
      newsize = p;
      break;
    }
  if (newsize == 0) {
    error_no_memory();
    return -1;
  }
  uint64_t bytes = uint64_t(newsize) * sizeof(DictEntry);
  if (bytes > SIZE_MAX / 2) {
    error_no_memory();
    return -1;
  }
  DictEntry* table = take_table(newsize);
  if (!table) {
    error_no_memory();
    return -1;
  }
  DictEntry* old = mp->table;
  int oldsize = mp->size;
  mp->table = table;
  mp->size = newsize;
  mp->fill = 0;
  mp->used = 0;
  ++mp->changes;
  int dummies = 0;
  for (int i = 0; i < oldsize; ++i) {
    DictEntry* ep = &old[i];
    if (ep->value)
      insert_clean(mp, ep->hash, ep->key, ep->value);
    else if (ep->key)
      ++dummies;  // a deleted slot: its dummy reference is dropped below
  }
  for (int i = 0; i < dummies; ++i) decref(dummy);
  give_table(old, oldsize);
  return 0;
}

/// Stores key -> value (both borrowed; the dictionary takes its own
/// references).  May run user code (key comparison, release of an old
/// value).
int insert(DictObject* mp, Object* key, int32_t hash, Object* value) {
  bool grow_failed = false;
  int rounds = 0;
  DictEntry* ep;
  for (;;) {
    if (!grow_failed && int64_t(mp->fill) * 3 >= int64_t(mp->size) * 2) {
      if (resize(mp) < 0) {
        if (!mp->table) return -1;
        // Keep storing into the old table while it has room to spare.
        error_clear();
        grow_failed = true;
      }
    }
    LookStatus st = lookdict(mp, key, hash, &ep);
    if (st == LOOK_ERROR) return -1;
    if (st == LOOK_NO_TABLE) {
      // User code cleared the dictionary during the lookup.
      if (grow_failed) {
        error_no_memory();
        return -1;
      }
      continue;
    }
    if (ep->key) break;  // the key itself or a deleted slot: fill unchanged
    // A never-used slot: the store must leave at least one more.
    if (grow_failed) {
      if (int64_t(mp->fill) + 2 > mp->size) {
        error_no_memory();
        return -1;
      }
      break;
    }
    if (int64_t(mp->fill) * 3 < int64_t(mp->size) * 2) break;
    // User code filled the table during the lookup: grow and look again.
    if (++rounds > MAX_LOOKUP_RESTARTS) {
      error_set_text(RuntimeError, "dictionary changed during lookup");
      return -1;
    }
  }
  Object* old_key = ep->key;
  if (old_key && old_key != dummy) {
    Object* old_value = ep->value;
    incref(value);
    ep->value = value;
    xdecref(old_value);
    return 0;
  }
  incref(key);
  incref(value);
  if (old_key)
    decref(dummy);  // a deleted slot is reused
  else
    ++mp->fill;
  ep->hash = hash;
  ep->key = key;
  ep->value = value;
  ++mp->used;
  ++mp->changes;
  return 0;
}

/// Deletes a live entry; KeyError(key) when absent.  May run user code.
int remove_key(DictObject* mp, Object* key) {
  int32_t hash = key_hash(key);
  if (hash == -1) return -1;
  DictEntry* ep = nullptr;
  LookStatus st = mp->table ? lookdict(mp, key, hash, &ep) : LOOK_NO_TABLE;
  if (st == LOOK_ERROR) return -1;
  if (st == LOOK_NO_TABLE || !ep->value) {
    error_set_value(KeyError, key);
    return -1;
  }
  Object* old_key = ep->key;
  Object* old_value = ep->value;
  incref(dummy);
  ep->key = dummy;
  ep->value = nullptr;
  --mp->used;
  ++mp->changes;
  decref(old_value);
  decref(old_key);
  return 0;
}

/// The live entry for key or null; *failed tells an error from absence.
Object* find_value(DictObject* mp, Object* key, bool* failed) {
  *failed = false;
  if (!mp->table) return nullptr;
  int32_t hash = key_hash(key);
  if (hash == -1) {
    *failed = true;
    return nullptr;
  }
  DictEntry* ep;
  LookStatus st = lookdict(mp, key, hash, &ep);
  if (st == LOOK_ERROR) {
    *failed = true;
    return nullptr;
  }
  if (st == LOOK_NO_TABLE) return nullptr;
  return ep->value;
}

/// Detaches the table and releases its contents.
void clear_table(DictObject* mp) {
  DictEntry* table = mp->table;
  int size = mp->size;
  mp->table = nullptr;
  mp->size = 0;
  mp->fill = 0;
  mp->used = 0;
  ++mp->changes;
  for (int i = 0; i < size; ++i) {
    xdecref(table[i].key);
    xdecref(table[i].value);
  }
  give_table(table, size);
}

void dict_destroy(Object* o) {
  DictObject* mp = as_dict(o);
  clear_table(mp);
  if (free_dict_count >= FREE_DICT_LIMIT) {
    free_object(o);
    return;
  }
  next_free_dict(mp) = free_dicts;
  free_dicts = mp;
  ++free_dict_count;
}

int dict_print(Object* o, FILE* fp, int flags) {
  RecursionGuard guard;
  if (guard.failed()) return -1;
  DictObject* mp = as_dict(o);
  std::fputc('{', fp);
  bool first = true;
  for (int i = 0; i < mp->size; ++i) {
    DictEntry* ep = &mp->table[i];
    if (!ep->value) continue;
    Ref<> k = newref(ep->key);
    Ref<> v = newref(ep->value);
    if (!first) std::fputs(", ", fp);
    first = false;
    if (print_object(k, fp, 0) != 0) return -1;
    std::fputs(": ", fp);
    if (print_object(v, fp, 0) != 0) return -1;
  }
  std::fputc('}', fp);
  return 0;
}

Ref<> dict_repr(Object* o) {
  RecursionGuard guard;
  if (guard.failed()) return nullptr;
  DictObject* mp = as_dict(o);
  TextBuf buf;
  buf.add("{");
  bool first = true;
  for (int i = 0; i < mp->size; ++i) {
    DictEntry* ep = &mp->table[i];
    if (!ep->value) continue;
    Ref<> k = newref(ep->key);
    Ref<> v = newref(ep->value);
    if (!first) buf.add(", ");
    first = false;
    if (!buf.add_repr(k)) return nullptr;
    buf.add(": ");
    if (!buf.add_repr(v)) return nullptr;
  }
  buf.add("}");
  return buf.finish();
}

int address_order(Object* a, Object* b) { return a < b ? -1 : 1; }

int dict_compare(Object* a, Object* b) {
  if (a == b) return 0;
  RecursionGuard guard;
  if (guard.failed()) return -1;
  DictObject* x = as_dict(a);
  DictObject* y = as_dict(b);
  if (x->used == 0) return y->used == 0 ? 0 : -1;
  if (y->used == 0) return 1;
  Ref<> xk = dict_keys(a);
  Ref<> yk = dict_keys(b);
  if (!xk || !yk || list_sort(xk) < 0 || list_sort(yk) < 0) {
    error_clear();
    return address_order(a, b);
  }
  int nx = list_len(xk), ny = list_len(yk);
  int n = nx < ny ? nx : ny;
  for (int i = 0; i < n; ++i) {
    Ref<> k1 = newref(list_item(xk, i));
    Ref<> k2 = newref(list_item(yk, i));
    int c = compare_objects(k1, k2);
    if (c != 0) return c;
    bool failed;
    Ref<> v1 = newref(find_value(x, k1, &failed));
    if (failed) error_clear();
    Ref<> v2 = newref(find_value(y, k2, &failed));
    if (failed) error_clear();
    c = compare_objects(v1, v2);
    if (c != 0) return c;
  }
  return nx < ny ? -1 : nx > ny ? 1 : 0;
}

int dict_length(Object* o) { return as_dict(o)->used; }

Ref<> dict_subscript(Object* o, Object* key) {
  DictObject* mp = as_dict(o);
  if (!mp->table) {
    error_set_value(KeyError, key);
    return nullptr;
  }
  bool failed;
  Object* v = find_value(mp, key, &failed);
  if (failed) return nullptr;
  if (!v) {
    error_set_value(KeyError, key);
    return nullptr;
  }
  return newref(v);
}

int dict_assign(Object* o, Object* key, Object* value) {
  if (!value) return dict_del(o, key);
  return dict_set(o, key, value);
}

Ref<> dict_has_key_method(Object* self, Object* args) {
  Object* key;
  if (!getargs(args, "O", &key)) return nullptr;
  // An unhashable key fails even when the dictionary has no table yet
  // (find_value hashes only when there is one).
  if (!as_dict(self)->table) {
    if (key_hash(key) == -1) return nullptr;
    return make_int(0);
  }
  bool failed;
  Object* v = find_value(as_dict(self), key, &failed);
  if (failed) return nullptr;
  return make_int(v ? 1 : 0);
}

Ref<> dict_keys_method(Object* self, Object* args) {
  if (!getargs(args, "")) return nullptr;
  return dict_keys(self);
}

Ref<> dict_values_method(Object* self, Object* args) {
  if (!getargs(args, "")) return nullptr;
  return dict_values(self);
}

Ref<> dict_items_method(Object* self, Object* args) {
  if (!getargs(args, "")) return nullptr;
  return dict_items(self);
}

const MethodEntry dict_methods[] = {
    {"has_key", dict_has_key_method, 0, nullptr},
    {"items", dict_items_method, 0, nullptr},
    {"keys", dict_keys_method, 0, nullptr},
    {"values", dict_values_method, 0, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

Ref<> dict_getattr(Object* o, const char* name) { return find_method(dict_methods, o, name); }

const MappingOps dict_as_mapping{
    .map_length = dict_length,
    .map_get = dict_subscript,
    .map_set = dict_assign,
};

/// Collects keys (which = 0), values (1) or (key, value) pairs (2).
Ref<> collect(Object* d, int which) {
  if (!d || !is_dict(d)) {
    error_bad_internal_call();
    return nullptr;
  }
  DictObject* mp = as_dict(d);
  Ref<> list = make_list(mp->used);
  if (!list) return nullptr;
  // Making the pairs runs no user code, so the table stays as it is.
  int j = 0;
  for (int i = 0; i < mp->size && j < list_len(list); ++i) {
    DictEntry* ep = &mp->table[i];
    if (!ep->value) continue;
    Object* item;
    if (which == 0) {
      item = ep->key;
      incref(item);
    } else if (which == 1) {
      item = ep->value;
      incref(item);
    } else {
      Ref<> pair = pack_tuple({ep->key, ep->value});
      if (!pair) return nullptr;
      item = pair.release();
    }
    list_item(list, j++) = item;
  }
  return list;
}

}  // namespace

TypeObject DictType{{
    .name = "dictionary",
    .basic_size = int(sizeof(DictObject)),
    .destroy = dict_destroy,
    .print = dict_print,
    .get_attr = dict_getattr,
    .compare = dict_compare,
    .repr = dict_repr,
    .mapping = &dict_as_mapping,
}};

void dict_free_lists_clear() {
  while (DictObject* mp = free_dicts) {
    free_dicts = next_free_dict(mp);
    mem_free(mp);
  }
  free_dict_count = 0;
  while (DictEntry* t = free_tables) {
    free_tables = reinterpret_cast<DictEntry*>(t[0].key);
    mem_free(t);
  }
  free_table_count = 0;
}

Ref<> make_dict() {
  if (!dummy) {
    Ref<> s = make_string_from_text("<dummy key>");
    if (!s) return nullptr;
    dummy = s.release();  // kept for the whole run
  }
  DictObject* mp = free_dicts;
  if (mp) {
    free_dicts = next_free_dict(mp);
    --free_dict_count;
    mp->refcount = 1;
    mp->type = &DictType;
  } else {
    mp = alloc<DictObject>(&DictType);
    if (!mp) return nullptr;
  }
  mp->fill = 0;
  mp->used = 0;
  mp->size = 0;
  mp->table = nullptr;
  mp->changes = 0;
  return steal(mp);
}

Object* dict_get(Object* d, Object* key) {
  if (!d || !is_dict(d)) {
    error_bad_internal_call();
    return nullptr;
  }
  bool failed;
  return find_value(as_dict(d), key, &failed);
}

Object* dict_get_string(Object* d, Object* key) {
  if (!d || !is_dict(d)) {
    error_bad_internal_call();
    return nullptr;
  }
  DictObject* mp = as_dict(d);
  if (!mp->table) return nullptr;
  if (!is_string(key)) {
    bool failed;
    return find_value(mp, key, &failed);
  }
  int32_t hash = string_hash(key);
  // Probe inline while the slot keys are strings: no user code can run.
  uint32_t size = uint32_t(mp->size);
  uint32_t h = uint32_t(hash);
  uint32_t i = h % size;
  uint32_t step = 0;
  for (;;) {
    DictEntry* ep = &mp->table[i];
    Object* k = ep->key;
    if (!k) return nullptr;
    if (k != dummy && ep->hash == hash) {
      if (k == key) return ep->value;
      if (!is_string(k)) {
        bool failed;
        return find_value(mp, key, &failed);
      }
      if (str_size(k) == str_size(key) &&
          std::memcmp(str_chars(k), str_chars(key), size_t(str_size(k))) == 0)
        return ep->value;
    }
    if (step == 0) step = probe_step(h, size);
    i = (i + step) % size;
  }
}

int dict_set(Object* d, Object* key, Object* value) {
  if (!d || !is_dict(d) || !key || !value) {
    error_bad_internal_call();
    return -1;
  }
  int32_t hash = key_hash(key);
  if (hash == -1) return -1;
  return insert(as_dict(d), key, hash, value);
}

int dict_del(Object* d, Object* key) {
  if (!d || !is_dict(d) || !key) {
    error_bad_internal_call();
    return -1;
  }
  return remove_key(as_dict(d), key);
}

void dict_clear(Object* d) {
  if (!d || !is_dict(d)) return;
  clear_table(as_dict(d));
}

int dict_next(Object* d, int* pos, Object** key, Object** value) {
  if (!d || !is_dict(d)) return 0;
  DictObject* mp = as_dict(d);
  int i = *pos;
  if (i < 0) return 0;
  while (i < mp->size && !mp->table[i].value) ++i;
  if (i >= mp->size) {
    *pos = i;
    return 0;
  }
  *pos = i + 1;
  if (key) *key = mp->table[i].key;
  if (value) *value = mp->table[i].value;
  return 1;
}

Ref<> dict_keys(Object* d) { return collect(d, 0); }
Ref<> dict_values(Object* d) { return collect(d, 1); }
Ref<> dict_items(Object* d) { return collect(d, 2); }

int dict_size(Object* d) {
  if (!d || !is_dict(d)) {
    error_bad_internal_call();
    return -1;
  }
  return as_dict(d)->used;
}

// ---------------------------------------------------------------------------
// Text keys and the name cache.

Object* name_cache_lookup(const char* name) {
  if (cached_name) {
    if (name == cached_chars) return cached_name;
    // The same text from elsewhere (a literal used in a loop) reuses the
    // cached string too; its length must match, as it may hold NUL bytes.
    size_t n = std::strlen(name);
    if (n == size_t(str_size(cached_name)) && std::memcmp(name, cached_chars, n) == 0)
      return cached_name;
  }
  // Make the new string before dropping the old one: `name` may point into it.
  // Interned, so that keys stored by text and names from code are the same
  // object.
  Ref<> s = make_interned(name);
  Object* old = cached_name;
  cached_name = nullptr;
  cached_chars = nullptr;
  xdecref(old);
  if (!s) return nullptr;
  string_hash(s);
  cached_name = s.release();
  cached_chars = str_chars(cached_name);
  return cached_name;
}

const char* name_cache_store(Object* name) {
  if (name != cached_name) {
    incref(name);
    Object* old = cached_name;
    cached_name = name;
    cached_chars = str_chars(name);
    xdecref(old);
  }
  return cached_chars;
}

void name_cache_clear() {
  Object* old = cached_name;
  cached_name = nullptr;
  cached_chars = nullptr;
  xdecref(old);
}

Object* dict_get_text(Object* d, const char* name) {
  if (!d || !is_dict(d)) {
    error_bad_internal_call();
    return nullptr;
  }
  Object* key = name_cache_lookup(name);
  if (!key) return nullptr;
  Ref<> hold = newref(key);  // user code met during the lookup may replace the cache
  return dict_get_string(d, hold);
}

int dict_set_text(Object* d, const char* name, Object* value) {
  if (!d || !is_dict(d)) {
    error_bad_internal_call();
    return -1;
  }
  Object* key = name_cache_lookup(name);
  if (!key) return -1;
  Ref<> hold = newref(key);
  return dict_set(d, hold, value);
}

int dict_del_text(Object* d, const char* name) {
  if (!d || !is_dict(d)) {
    error_bad_internal_call();
    return -1;
  }
  Object* key = name_cache_lookup(name);
  if (!key) return -1;
  Ref<> hold = newref(key);
  return dict_del(d, hold);
}

}  // namespace quelm
