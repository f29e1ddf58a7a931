// Unit tests of dictionaries: table sizes and growth, the exact probing
// order, deleted slots and their reuse, errors, methods, order and
// representation, the text-keyed variants with the name cache, and lookups
// whose key comparison changes the dictionary meanwhile.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "core/memory.h"
#include "objects_container_support.h"

namespace quelm::containertest {
namespace {

using DictTest = ContainerTest;

// Checks the dictionary down to the slot level: D exposes the table fields, and slot_key reads
// which key sits in a slot. Because ints hash to themselves, set_int and del_int let a test work
// out by hand where each key must land. Later tests cover the text-keyed calls and allocation
// failures injected through mem_fail_after. The last group uses ProbeKey objects whose comparison
// alters the dictionary in the middle of a lookup; it is steered by the probe_ globals, which
// MutatingLookupTest resets around each test.
DictObject* D(Object* d) { return static_cast<DictObject*>(d); }

// The local references end on return, so the entry survives only through the references the
// dictionary takes.
int set_int(Object* d, int k, int v) {
  Ref<> key = make_int(k), value = make_int(v);
  return dict_set(d, key, value);
}

int del_int(Object* d, int k) {
  Ref<> key = make_int(k);
  return dict_del(d, key);
}

/// The int key in slot i, -1 for a never-used slot, -2 for a deleted one.
int slot_key(Object* d, int i) {
  // The index is not checked: the table must exist and i must be below size. Tests using the
  // result keep to keys of 0 and up, since negative ones would look like the marker codes.
  Object* k = D(d)->table[i].key;
  if (!k) return -1;
  // The deleted marker is itself a string object, recognised by its text; any other string gives
  // -3 instead of being read as an int.
  if (is_string(k)) return text_of(k) == "<dummy key>" ? -2 : -3;
  return int_value(k);
}

TEST_F(DictTest, FirstStoreMakesThreeSlotsThirdGrowsToSeven) {
  Ref<> d = make_dict();
  ASSERT_TRUE(d);
  EXPECT_EQ(D(d)->size, 0);
  // The table is not allocated until the first store.
  EXPECT_EQ(D(d)->table, nullptr);
  ASSERT_EQ(set_int(d, 10, 1), 0);
  EXPECT_EQ(D(d)->size, 3);
  ASSERT_EQ(set_int(d, 11, 1), 0);
  EXPECT_EQ(D(d)->size, 3);
  ASSERT_EQ(set_int(d, 12, 1), 0);
  // Two filled slots of three reach the two-thirds bound (2 * 3 >= 3 * 2), so the table grows
  // before the third key goes in; 7 is the first size above 2 * 2.
  EXPECT_EQ(D(d)->size, 7);
  EXPECT_EQ(D(d)->used, 3);
  EXPECT_EQ(D(d)->fill, 3);
  EXPECT_EQ(dict_size(d), 3);
}

TEST_F(DictTest, TableSizesFollowTheGrowthRule) {
  const int primes[] = {3, 7, 13, 31, 61, 127, 251, 509, 1021, 2017, 4093, 5987, 9551};
  Ref<> d = make_dict();
  int size = 0, fill = 0;
  for (int n = 0; n < 5000; ++n) {
    // Models the rule beside the real table: growth is decided before a store, once two thirds are
    // filled. With fill 5 and size 7, 15 >= 14 holds, and the first prime above 10 is 13. Nothing
    // is deleted here, so fill equals the number of live keys.
    if (fill * 3 >= size * 2) {
      for (int p : primes)
        if (fill * 2 < p) {
          size = p;
          break;
        }
    }
    ++fill;
    // The keys are all distinct, so each store fills exactly one more slot and the model stays in
    // step.
    ASSERT_EQ(set_int(d, n * 7 + 3, n), 0);
    ASSERT_EQ(D(d)->size, size) << "after " << n + 1 << " stores";
  }
  EXPECT_EQ(dict_size(d), 5000);
  // Looks up every key again, since each rebuild had to move the entries to new slots.
  for (int n = 0; n < 5000; ++n) {
    Ref<> k = make_int(n * 7 + 3);
    Object* v = dict_get(d, k);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(int_value(v), n);
  }
}

TEST_F(DictTest, ProbingOrder) {
  Ref<> d = make_dict();
  // Ints hash to themselves.  After the third store the table has 7 slots.
  ASSERT_EQ(set_int(d, 0, 0), 0);
  ASSERT_EQ(set_int(d, 1, 0), 0);
  // Slot 1 is taken as well, so the same step is applied once more and 7 ends in slot 2.
  ASSERT_EQ(set_int(d, 7, 0), 0);   // 7 mod 7 = 0 taken; step (7*3+1) mod 7 = 1
  ASSERT_EQ(set_int(d, 14, 0), 0);  // 0, then step 43 mod 7 = 1: 1, 2, 3
  ASSERT_EQ(set_int(d, 15, 0), 0);  // 1 taken; step 46 mod 7 = 4: 5
  ASSERT_EQ(D(d)->size, 7);
  // Slots 4 and 6 were never used; 15 jumped from 1 over 4 to 5 because its step is 4.
  const int expect[7] = {0, 1, 7, 14, -1, 15, -1};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(slot_key(d, i), expect[i]) << "slot " << i;
}

TEST_F(DictTest, StepSkipsZero) {
  // A hash whose first step is 0 mod the size steps again: for size 3 and
  // hash 2, x = 7 gives step 1.
  Ref<> d = make_dict();
  ASSERT_EQ(set_int(d, 5, 0), 0);  // size 3: slot 2
  // The probe wraps around the table: (2 + 1) mod 3 = 0.
  ASSERT_EQ(set_int(d, 2, 0), 0);  // slot 2 taken; x = 7, step 1: slot 0
  ASSERT_EQ(D(d)->size, 3);
  EXPECT_EQ(slot_key(d, 2), 5);
  EXPECT_EQ(slot_key(d, 0), 2);
  // Hash 3 in size 3: x = 10 -> step 1; slot 0 is taken, slot 1 free.
}

TEST_F(DictTest, DeletionLeavesDummyAndReuse) {
  Ref<> d = make_dict();
  ASSERT_EQ(set_int(d, 0, 0), 0);
  ASSERT_EQ(set_int(d, 1, 0), 0);
  ASSERT_EQ(set_int(d, 7, 0), 0);
  ASSERT_EQ(D(d)->size, 7);
  ASSERT_EQ(del_int(d, 1), 0);
  EXPECT_EQ(slot_key(d, 1), -2);
  // The value is dropped at once, but the marker stays in the key field so that probe chains
  // running through the slot do not break.
  EXPECT_EQ(D(d)->table[1].value, nullptr);
  EXPECT_EQ(D(d)->used, 2);
  // fill counts live and deleted slots together, so a deletion lowers used only.
  EXPECT_EQ(D(d)->fill, 3);
  // 7 is still found past the deleted slot.
  Ref<> seven = make_int(7);
  EXPECT_NE(dict_get(d, seven), nullptr);
  // 8 probes slot 1 (deleted, remembered), then 5 (free): it goes to 1.
  ASSERT_EQ(set_int(d, 8, 0), 0);
  EXPECT_EQ(slot_key(d, 1), 8);
  // The marker was already counted, so reusing its slot leaves fill at 3 while used goes back up.
  EXPECT_EQ(D(d)->fill, 3);
  EXPECT_EQ(D(d)->used, 3);
  // Deleting again and growing drops the deleted slots.
  ASSERT_EQ(del_int(d, 8), 0);
  // The step is recomputed while it is 0 mod 7: 30 * 3 + 1 = 91 gives 0, then 91 * 3 + 1 = 274
  // gives 1.
  ASSERT_EQ(set_int(d, 30, 0), 0);  // 2 taken; steps 0, then 1: slot 3; fill 4
  EXPECT_EQ(slot_key(d, 3), 30);
  ASSERT_EQ(set_int(d, 31, 0), 0);  // 3 taken; step 94 mod 7 = 3: slot 6; fill 5
  EXPECT_EQ(slot_key(d, 6), 31);
  EXPECT_EQ(D(d)->size, 7);
  EXPECT_EQ(D(d)->fill, 5);
  ASSERT_EQ(set_int(d, 32, 0), 0);  // fill 5 -> 15 >= 14: rebuild at 13 slots
  EXPECT_EQ(D(d)->size, 13);
  EXPECT_EQ(D(d)->fill, D(d)->used);
  // The live keys are 0, 7, 30, 31 and 32; the marker left by 8 was not carried over.
  EXPECT_EQ(D(d)->used, 5);
  for (int i = 0; i < 13; ++i) EXPECT_NE(slot_key(d, i), -2) << "no deleted slot survives";
}

TEST_F(DictTest, RepeatedDeleteAndAddStaysBounded) {
  Ref<> d = make_dict();
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(set_int(d, i, i), 0);
    ASSERT_EQ(del_int(d, i), 0);
    // Each round leaves a marker but no live key. A size picked from fill would jump to 7 on the
    // third store (2 * 2 = 4), so a rebuild has to size the table by its live keys.
    ASSERT_LE(D(d)->size, 3);
    // A never-used slot must remain, because it is what ends the probe for an absent key.
    ASSERT_LT(D(d)->fill, D(d)->size);
  }
  EXPECT_EQ(dict_size(d), 0);
}

TEST_F(DictTest, ReplacingKeepsTheFirstKeyObject) {
  Ref<> d = make_dict();
  Ref<> k1 = S("name"), k2 = S("name"), v1 = I(1), v2 = I(2);
  ASSERT_EQ(dict_set(d, k1, v1), 0);
  ASSERT_EQ(dict_set(d, k2, v2), 0);
  EXPECT_EQ(dict_size(d), 1);
  Ref<> keys = dict_keys(d);
  // A store under an equal key swaps the value only; the key object from the first store stays.
  EXPECT_EQ(list_item(keys, 0), k1.get());
  EXPECT_EQ(dict_get(d, k1), v2.get());
}

TEST_F(DictTest, MissingKeyErrors) {
  // The mapping slots report a missing key as KeyError, whereas dict_get returns null without
  // setting an error.
  const MappingOps* mp = DictType.mapping;
  Ref<> d = make_dict();
  Ref<> five = I(5);
  EXPECT_FALSE(mp->map_get(d, five));  // no table yet
  Ref<> type, value, tb;
  error_take(&type, &value, &tb);
  EXPECT_EQ(type.get(), KeyError);
  EXPECT_EQ(value.get(), five.get()) << "the value is the key itself";
  ASSERT_EQ(set_int(d, 1, 1), 0);
  EXPECT_FALSE(mp->map_get(d, five));
  error_take(&type, &value, &tb);
  EXPECT_EQ(value.get(), five.get());
  // A plain miss is silent here, so null alone does not mean that something failed.
  EXPECT_EQ(dict_get(d, five), nullptr);
  EXPECT_EQ(error_current(), nullptr);
  EXPECT_EQ(dict_del(d, five), -1);
  error_take(&type, &value, &tb);
  EXPECT_EQ(type.get(), KeyError);
  EXPECT_EQ(value.get(), five.get());
  // Deleting from a dictionary that has no table yet takes a separate path and must still raise
  // KeyError.
  Ref<> empty = make_dict();
  EXPECT_EQ(dict_del(empty, five), -1);
  expect_error(KeyError, nullptr);
}

TEST_F(DictTest, UnhashableKeys) {
  Ref<> d = make_dict();
  Ref<> l = int_list({1});
  Ref<> one = I(1);
  EXPECT_EQ(dict_set(d, l, one), -1);
  expect_error(TypeError, "unhashable type");
  ASSERT_EQ(set_int(d, 1, 1), 0);
  // Null from dict_get is ambiguous: an unhashable key sets an error, a missing one does not.
  // Callers that can meet such keys have to check the error state.
  EXPECT_EQ(dict_get(d, l), nullptr);
  expect_error(TypeError, "unhashable type");
  EXPECT_FALSE(DictType.mapping->map_get(d, l));
  expect_error(TypeError, "unhashable type");
  EXPECT_FALSE(call_method(d, "has_key", l));
  expect_error(TypeError, "unhashable type");
  // Tuple keys work.
  Ref<> t = int_tuple({1, 2});
  ASSERT_EQ(dict_set(d, t, one), 0);
  // An equal tuple that is a different object finds the entry, so lookup goes by hash and
  // comparison, not identity alone.
  Ref<> t2 = int_tuple({1, 2});
  EXPECT_EQ(dict_get(d, t2), one.get());
}

TEST_F(DictTest, NonDictionaryIsInternalError) {
  Ref<> l = int_list({});
  Ref<> one = I(1);
  EXPECT_EQ(dict_set(l, one, one), -1);
  expect_error(SystemError, "bad argument to internal function");
  EXPECT_EQ(dict_get(l, one), nullptr);
  expect_error(SystemError, nullptr);
  EXPECT_EQ(dict_size(l), -1);
  expect_error(SystemError, nullptr);
  EXPECT_FALSE(dict_keys(l));
  expect_error(SystemError, nullptr);
  int pos = 0;
  // Iterating something that is not a dictionary simply ends at once with 0.
  EXPECT_EQ(dict_next(l, &pos, nullptr, nullptr), 0);
}

TEST_F(DictTest, MappingSlots) {
  const MappingOps* mp = DictType.mapping;
  Ref<> d = make_dict();
  Ref<> k = S("k"), v = I(3);
  ASSERT_EQ(mp->map_set(d, k, v), 0);
  EXPECT_EQ(mp->map_length(d), 1);
  Ref<> got = mp->map_get(d, k);
  EXPECT_EQ(got.get(), v.get());
  // Storing a null value through the mapping slot means deletion.
  ASSERT_EQ(mp->map_set(d, k, nullptr), 0);
  EXPECT_EQ(mp->map_length(d), 0);
  EXPECT_EQ(is_true(d), 0);
}

TEST_F(DictTest, MethodsAndSlotOrder) {
  Ref<> d = make_dict();
  ASSERT_EQ(set_int(d, 2, 20), 0);
  ASSERT_EQ(set_int(d, 0, 0), 0);
  // The order seen below is slot order, not the insertion order 2, 0, 1: keys, values, items, repr
  // and printing all walk the table from slot 0.
  ASSERT_EQ(set_int(d, 1, 10), 0);  // table of 7: slots 0, 1, 2
  EXPECT_EQ(R(call_method(d, "keys", nullptr)), "[0, 1, 2]");
  EXPECT_EQ(R(call_method(d, "values", nullptr)), "[0, 10, 20]");
  EXPECT_EQ(R(call_method(d, "items", nullptr)), "[(0, 0), (1, 10), (2, 20)]");
  EXPECT_EQ(R(d), "{0: 0, 1: 10, 2: 20}");
  EXPECT_EQ(printed(d), "{0: 0, 1: 10, 2: 20}");
  Ref<> one = I(1), nine = I(9);
  EXPECT_EQ(R(call_method(d, "has_key", one)), "1");
  EXPECT_EQ(R(call_method(d, "has_key", nine)), "0");
  for (const char* m : {"keys", "values", "items"}) {
    EXPECT_FALSE(call_method(d, m, one)) << m;
    expect_error(TypeError, "function requires no arguments");
  }
  EXPECT_FALSE(call_method(d, "has_key", nullptr));
  expect_error(TypeError, "function requires at least one argument");
  EXPECT_EQ(R(get_attribute(d, "__methods__")), "['has_key', 'items', 'keys', 'values']");
  // There is no get method here, and the AttributeError carries the requested name as its text.
  EXPECT_FALSE(get_attribute(d, "get"));
  expect_error(AttributeError, "get");
}

TEST_F(DictTest, Iteration) {
  Ref<> d = make_dict();
  std::set<int> want;
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(set_int(d, i * 3, i), 0);
    want.insert(i * 3);
  }
  // Leaves a marker in the middle of the table, which dict_next must step over.
  ASSERT_EQ(del_int(d, 9), 0);
  want.erase(9);
  std::set<int> seen;
  int pos = 0;
  Object *k, *v;
  // pos is the cursor between calls: it starts at 0, belongs to dict_next from then on, and 0 is
  // returned at the end.
  while (dict_next(d, &pos, &k, &v)) {
    EXPECT_EQ(int_value(k), int_value(v) * 3);
    seen.insert(int_value(k));
  }
  EXPECT_EQ(seen, want);
  // A negative position ends the iteration instead of indexing before the table.
  pos = -1;
  EXPECT_EQ(dict_next(d, &pos, &k, &v), 0);
  Ref<> empty = make_dict();
  pos = 0;
  EXPECT_EQ(dict_next(empty, &pos, nullptr, nullptr), 0);
}

TEST_F(DictTest, ClearEmptiesAndDropsTable) {
  Ref<> d = make_dict();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(set_int(d, i, i), 0);
  dict_clear(d);
  EXPECT_EQ(dict_size(d), 0);
  EXPECT_EQ(D(d)->table, nullptr);
  EXPECT_EQ(D(d)->size, 0);
  // A cleared dictionary stays usable and begins again at the smallest size.
  ASSERT_EQ(set_int(d, 1, 1), 0);
  EXPECT_EQ(D(d)->size, 3);
}

// Released dictionaries and first-size tables are reused; a reused one
// must start exactly like a new one: no table, then a clean 3-slot table.
TEST_F(DictTest, ReusedDictionaryStartsEmpty) {
  for (int round = 0; round < 3; ++round) {
    // Keeping every second dictionary alive mixes reuse with fresh allocation; the vector releases
    // them at the end of the round, ready for the next one.
    std::vector<Ref<>> held;
    for (int n = 0; n < 100; ++n) {
      Ref<> d = make_dict();
      ASSERT_TRUE(d);
      EXPECT_EQ(D(d)->size, 0);
      EXPECT_EQ(D(d)->table, nullptr);
      EXPECT_EQ(D(d)->used, 0);
      ASSERT_EQ(set_int(d, 5, 1), 0);
      EXPECT_EQ(D(d)->size, 3);
      // Only the new key: the other slots of a reused table are clear.
      int used = 0;
      // Markers count as occupied here, so a leftover from an earlier owner fails the test just as
      // a leftover key would.
      for (int i = 0; i < 3; ++i) used += slot_key(d, i) == -1 ? 0 : 1;
      EXPECT_EQ(used, 1);
      EXPECT_EQ(D(d)->fill, 1);
      // Leave deleted slots and a second key behind for the next user.
      ASSERT_EQ(set_int(d, 6, 1), 0);
      // The table goes back with key 6 in slot 0 and a marker in slot 2, where 5 was (5 mod 3 =
      // 2).
      ASSERT_EQ(del_int(d, 5), 0);
      if (n % 2) held.push_back(std::move(d));
    }
  }
}

TEST_F(DictTest, Comparison) {
  auto dict_of = [](std::initializer_list<std::pair<const char*, int>> items) {
    Ref<> d = make_dict();
    for (auto [k, v] : items) {
      Ref<> key = make_string_from_text(k), value = make_int(v);
      EXPECT_EQ(dict_set(d, key, value), 0);
    }
    return d;
  };
  // Size decides first: the dictionary with fewer entries is the smaller one, whatever it holds.
  EXPECT_EQ(CMP(dict_of({}), dict_of({{"a", 1}})), -1);
  EXPECT_EQ(CMP(dict_of({{"a", 1}}), dict_of({})), 1);
  EXPECT_EQ(CMP(dict_of({}), dict_of({})), 0);
  // With equal sizes the contents decide: here the keys agree, so the values 1 and 2 do; in the
  // next line the keys b and a settle it.
  EXPECT_EQ(CMP(dict_of({{"a", 1}}), dict_of({{"a", 2}})), -1);
  EXPECT_EQ(CMP(dict_of({{"b", 1}}), dict_of({{"a", 1}})), 1);
  EXPECT_EQ(CMP(dict_of({{"a", 1}}), dict_of({{"a", 1}, {"b", 2}})), -1);
  // Insertion order has no influence on equality.
  EXPECT_EQ(CMP(dict_of({{"x", 1}, {"a", 5}}), dict_of({{"a", 5}, {"x", 1}})), 0);
  Ref<> d = dict_of({{"a", 1}});
  EXPECT_EQ(compare_objects(d, d), 0);
  // -1 is the error result of hashing, not a hash value.
  EXPECT_EQ(H(d), -1);
  expect_error(TypeError, "unhashable type");
}

TEST_F(DictTest, NestedAndDeepRepr) {
  Ref<> inner = make_dict();
  Ref<> k = S("k"), l = int_list({1, 2});
  ASSERT_EQ(dict_set(inner, k, l), 0);
  Ref<> outer = make_dict();
  Ref<> t = int_tuple({1});
  ASSERT_EQ(dict_set(outer, t, inner), 0);
  EXPECT_EQ(R(outer), "{(1,): {'k': [1, 2]}}");

  Ref<> d = make_dict();
  // Each new dictionary holds the previous one, giving 100000 levels. Repr and printing must stop
  // with an error before the native stack runs out, and releasing d at the end has to cope with
  // the same depth.
  for (int i = 0; i < 100000; ++i) {
    Ref<> o = make_dict();
    ASSERT_EQ(dict_set(o, k, d), 0);
    d = std::move(o);
  }
  EXPECT_EQ(R(d), "<error>");
  expect_error(RuntimeError, "Maximum recursion depth exceeded");
  int status = 0;
  printed(d, 0, &status);
  EXPECT_EQ(status, -1);
  expect_error(RuntimeError, "Maximum recursion depth exceeded");
}

TEST_F(DictTest, TextKeysAndNameCache) {
  Ref<> d = make_dict();
  // The same characters at the same address are used for repeated lookups, while copy further down
  // has equal text at another address; both must find one cached string.
  static const char name[] = "alpha";
  Ref<> v = I(42);
  ASSERT_EQ(dict_set_text(d, name, v), 0);
  EXPECT_EQ(dict_get_text(d, name), v.get());
  // The cached string serves its own characters and any equal text.
  Object* cached = name_cache_lookup(name);
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(text_of(cached), "alpha");
  const char* chars = str_chars(cached);
  EXPECT_EQ(name_cache_lookup(chars), cached);
  EXPECT_EQ(dict_get_text(d, chars), v.get());
  EXPECT_EQ(name_cache_lookup(name), cached);
  char copy[] = "alpha";
  EXPECT_EQ(name_cache_lookup(copy), cached);
  // A shorter name that is a prefix of a cached one needs its own string, so the length has to
  // take part in the match.
  Object* other = name_cache_lookup("alp");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(text_of(other), "alp");
  EXPECT_EQ(dict_get_text(d, name), v.get());
  // A cached string with a NUL byte does not stand for its prefix.
  Ref<> nul = make_string("al\0pha", 6);
  // The six bytes look like "al" to code that stops at the first NUL, so this entry must not
  // answer for that name.
  name_cache_store(nul);
  Object* al = name_cache_lookup("al");
  ASSERT_NE(al, nullptr);
  EXPECT_NE(al, nul.get());
  EXPECT_EQ(str_size(al), 2);
  // A string object stored in the cache serves its own characters.
  Ref<> s = S("beta");
  chars = name_cache_store(s);
  EXPECT_EQ(chars, str_chars(s));
  EXPECT_EQ(name_cache_lookup(chars), s.get());
  ASSERT_EQ(dict_set_text(d, chars, v), 0);
  Ref<> keys = dict_keys(d);
  bool found = false;
  // Compares identity: storing through the cached characters must use the existing string object
  // as key, not a copy.
  for (int i = 0; i < list_len(keys); ++i) found |= list_item(keys, i) == s.get();
  EXPECT_TRUE(found) << "the cached string object itself became the key";
  EXPECT_EQ(dict_get_string(d, s), v.get());
  ASSERT_EQ(dict_del_text(d, "beta"), 0);
  EXPECT_EQ(dict_del_text(d, "beta"), -1);
  expect_error(KeyError, "beta");
  EXPECT_EQ(dict_get_text(d, "gamma"), nullptr);
  EXPECT_EQ(error_current(), nullptr);
  // Leaves no cached names from this test behind for later ones.
  name_cache_clear();
}

TEST_F(DictTest, GetStringFastPath) {
  Ref<> d = make_dict();
  std::vector<Ref<>> names;
  // 300 names force several rebuilds, so the fast path is checked on a large table with real
  // collisions.
  for (int i = 0; i < 300; ++i) {
    Ref<> n = S("name" + std::to_string(i));
    Ref<> v = I(i);
    ASSERT_EQ(dict_set(d, n, v), 0);
    names.push_back(n);
  }
  for (int i = 0; i < 300; ++i) {
    Ref<> probe = S("name" + std::to_string(i));  // equal text, other object
    Object* v = dict_get_string(d, probe);
    ASSERT_NE(v, nullptr) << i;
    EXPECT_EQ(int_value(v), i);
  }
  Ref<> missing = S("nope");
  EXPECT_EQ(dict_get_string(d, missing), nullptr);
  EXPECT_EQ(error_current(), nullptr);
  Ref<> empty = make_dict();
  EXPECT_EQ(dict_get_string(empty, missing), nullptr);
  // Non-string keys in the table with a colliding hash still compare.
  Ref<> k = I(int32_t(string_hash(missing)));
  Ref<> one = I(1);
  // The int hashes to itself and thus to the hash of the missing name, putting it on the same
  // probe path. A match on the hash alone would wrongly return this entry.
  ASSERT_EQ(dict_set(d, k, one), 0);
  EXPECT_EQ(dict_get_string(d, missing), nullptr);
  EXPECT_EQ(dict_get(d, k), one.get());
}

TEST_F(DictTest, FailedGrowth) {
  // Growth that fails is reported only when the store would take the last
  // never-used slot.
  Ref<> d = make_dict();
  ASSERT_EQ(set_int(d, 0, 0), 0);
  ASSERT_EQ(set_int(d, 1, 0), 0);  // size 3, fill 2: the next store grows
  // Key and value are made before the failure is armed, so that the dictionary's own allocation is
  // the one that fails.
  Ref<> k = I(2), v = I(0);
  mem_fail_after(1);
  // Storing 2 would fill all three slots and leave none to end a probe, so the failed growth has
  // to be reported.
  EXPECT_EQ(dict_set(d, k, v), -1);
  mem_fail_after(0);
  expect_error(MemoryError, nullptr);
  EXPECT_EQ(D(d)->size, 3);
  EXPECT_EQ(dict_size(d), 2);
  // Replacing a value needs no new slot.
  Ref<> one = I(1), w = I(5);
  mem_fail_after(1);
  // fill 2 of 3 asks for growth here too, but key 1 already has a slot, so the failed allocation
  // does no harm.
  EXPECT_EQ(dict_set(d, one, w), 0);
  mem_fail_after(0);
  EXPECT_EQ(dict_get(d, one), w.get());

  Ref<> e = make_dict();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(set_int(e, i, i), 0);  // size 7, fill 5
  ASSERT_EQ(D(e)->size, 7);
  Ref<> k5 = I(5), k6 = I(6);
  mem_fail_after(1);
  // fill 5 of 7 asks for 13 slots (15 >= 14). After the failure the old table still takes the key,
  // as fill becomes 6 and one slot stays free.
  EXPECT_EQ(dict_set(e, k5, v), 0) << "room left: stored in the old table";
  EXPECT_EQ(error_current(), nullptr);
  mem_fail_after(1);
  EXPECT_EQ(dict_set(e, k6, v), -1) << "would fill the last free slot";
  mem_fail_after(0);
  expect_error(MemoryError, nullptr);
  EXPECT_EQ(D(e)->size, 7);
  EXPECT_EQ(D(e)->fill, 6);
  // 13 mod 7 = 6 leads to the single never-used slot, which ends the search.
  Ref<> missing = I(13);
  EXPECT_EQ(dict_get(e, missing), nullptr);  // the probe still ends
  // With memory available again the postponed growth succeeds: 13 is the first size above 2 * 6 =
  // 12.
  ASSERT_EQ(dict_set(e, k6, v), 0);
  EXPECT_EQ(D(e)->size, 13);
}

// --- keys whose comparison runs code that changes the dictionary ------------

struct ProbeKey : Object {
  // The hash is chosen freely, so two keys given the same value follow the same probe path and
  // have to be compared.
  int32_t h;
  // Alone decides equality and order; equal hashes with different ids make a collision without a
  // match.
  int id;
};

// A comparison receives only its two operands, so the dictionary to change and the kind of change
// reach it through these globals. The pointer owns nothing; the fixture holds the reference.
Object* probe_dict = nullptr;
int probe_mode = 0;
int probe_calls = 0;
Object* probe_victim = nullptr;

void probe_destroy(Object* o) { free_object(o); }

int probe_compare(Object* a, Object* b) {
  ++probe_calls;
  switch (probe_mode) {
    case 1:  // grow the table under the first comparison
      // Acts on the first call only, so that the restarted lookup meets a stable table and can
      // finish. The keys from 1000 up hash to themselves and so never equal the hash 5 of the
      // probe keys.
      if (probe_calls == 1)
        for (int i = 0; i < 50; ++i) set_int(probe_dict, 1000 + i, i);
      break;
    case 2:  // empty the dictionary
      dict_clear(probe_dict);
      break;
    case 3:  // delete the key being compared
      if (probe_victim) {
        dict_del(probe_dict, probe_victim);
        // Once the victim is gone another deletion raises KeyError, which must not leak into the
        // lookup that is still running.
        error_clear();
      }
      break;
    case 4:  // change the dictionary on every call
      // The call count makes each key new, so every comparison really alters the table.
      set_int(probe_dict, 100000 + probe_calls, 0);
      break;
  }
  // The ids are read after the dictionary has changed; the tests hold their own references to the
  // keys, so both are still alive at this point.
  int x = static_cast<ProbeKey*>(a)->id, y = static_cast<ProbeKey*>(b)->id;
  return x < y ? -1 : x > y ? 1 : 0;
}

int32_t probe_hash(Object* o) { return static_cast<ProbeKey*>(o)->h; }

TypeObject ProbeType{{
    .name = "probe",
    .basic_size = int(sizeof(ProbeKey)),
    .destroy = probe_destroy,
    .compare = probe_compare,
    .hash = probe_hash,
}};

Ref<> probe_key(int32_t h, int id) {
  ProbeKey* k = alloc<ProbeKey>(&ProbeType);
  k->h = h;
  k->id = id;
  // Hands the single new reference to the Ref, so a fresh key has a refcount of 1.
  return steal(k);
}

// Gives each test an empty dictionary that the probe comparison can reach, with the mode set to 0
// so that ordinary stores cause no side effects until a test switches one on.
class MutatingLookupTest : public DictTest {
 protected:
  void SetUp() override {
    DictTest::SetUp();
    d_ = make_dict();
    probe_dict = d_;
    probe_mode = 0;
    probe_calls = 0;
    probe_victim = nullptr;
  }
  void TearDown() override {
    // The mode and the raw pointers are reset before the dictionary is released, so nothing that
    // runs during the release can act on it.
    probe_mode = 0;
    probe_dict = nullptr;
    probe_victim = nullptr;
    d_.reset();
    DictTest::TearDown();
  }
  Ref<> d_;
};

TEST_F(MutatingLookupTest, TableGrowsDuringComparison) {
  Ref<> a = probe_key(5, 1), b = probe_key(5, 2), v = I(1);
  ASSERT_EQ(dict_set(d_, a, v), 0);
  probe_mode = 1;
  ASSERT_EQ(dict_set(d_, b, v), 0);
  probe_mode = 0;
  // Saved before the lookups below, which compare keys too and would raise the count.
  int calls = probe_calls;
  EXPECT_GT(calls, 0);
  // The first comparison grew the table and made the lookup begin again; the second ran against
  // the new table and found a different key.
  EXPECT_EQ(calls, 2) << "the lookup started again once";
  EXPECT_EQ(dict_size(d_), 2 + 50);
  EXPECT_EQ(dict_get(d_, a), v.get());
  EXPECT_EQ(dict_get(d_, b), v.get());
  EXPECT_LT(D(d_)->fill, D(d_)->size);
}

TEST_F(MutatingLookupTest, DictionaryClearedDuringComparison) {
  Ref<> a = probe_key(5, 1), b = probe_key(5, 2), v = I(1);
  ASSERT_EQ(dict_set(d_, a, v), 0);
  probe_mode = 2;
  // The comparison throws the table away in the middle of the store, which must then go into a new
  // one; a is lost and b is the only entry.
  ASSERT_EQ(dict_set(d_, b, v), 0);
  probe_mode = 0;
  EXPECT_EQ(dict_size(d_), 1);
  EXPECT_EQ(dict_get(d_, b), v.get());
  EXPECT_EQ(dict_get(d_, a), nullptr);
  // A lookup that meets a clearing comparison finds nothing.
  ASSERT_EQ(dict_set(d_, a, v), 0);
  Ref<> c = probe_key(5, 3);
  probe_mode = 2;
  // The outcome is an ordinary miss, without an error, although the entry being compared vanished.
  EXPECT_EQ(dict_get(d_, c), nullptr);
  EXPECT_EQ(error_current(), nullptr);
  probe_mode = 0;
}

TEST_F(MutatingLookupTest, ComparedKeyDeletedDuringComparison) {
  Ref<> a = probe_key(5, 1), b = probe_key(5, 2), v = I(1);
  ASSERT_EQ(dict_set(d_, a, v), 0);
  probe_victim = a;
  probe_mode = 3;
  // The slot under comparison turns into a deleted one while the store is still searching; b must
  // be added without reviving a.
  ASSERT_EQ(dict_set(d_, b, v), 0);
  probe_mode = 0;
  EXPECT_EQ(dict_size(d_), 1);
  EXPECT_EQ(dict_get(d_, a), nullptr);
  EXPECT_EQ(dict_get(d_, b), v.get());
  // Only the local Ref is left, as probe_victim is a plain pointer and does not count.
  EXPECT_EQ(a->refcount, 1) << "the dictionary gave its key reference back";
}

TEST_F(MutatingLookupTest, EndlessChangeEndsWithRuntimeError) {
  Ref<> a = probe_key(5, 1), b = probe_key(5, 2), v = I(1);
  ASSERT_EQ(dict_set(d_, a, v), 0);
  probe_mode = 4;
  // Each comparison invalidates the search again, so restarting has to be limited; otherwise this
  // call would not return.
  EXPECT_EQ(dict_set(d_, b, v), -1);
  probe_mode = 0;
  expect_error(RuntimeError, "dictionary changed during lookup");
  // The keys added along the way must not have used up the last free slot, and the entry for a is
  // still intact.
  EXPECT_LT(D(d_)->fill, D(d_)->size);
  EXPECT_EQ(dict_get(d_, a), v.get());
}

}  // namespace
}  // namespace quelm::containertest
