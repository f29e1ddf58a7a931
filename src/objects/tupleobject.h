// Tuples: immutable fixed-length sequences of references, type "tuple".
// The empty tuple is shared; sizes 1 to 19 are recycled through free lists.
// A tuple owns one reference to each item; items are null only while native
// code fills a new tuple.
#pragma once

#include <initializer_list>

#include "core/object.h"

namespace quelm {

struct TupleObject : VarObject {
  Object* items[1];
};

extern TypeObject TupleType;

inline bool is_tuple(Object* o) { return o->type == &TupleType; }
/// Item i of an object known to be a tuple, borrowed, unchecked.
inline Object*& tuple_item(Object* t, int i) { return static_cast<TupleObject*>(t)->items[i]; }
inline int tuple_len(Object* t) { return static_cast<TupleObject*>(t)->size; }

/// A new tuple of n null items.
Ref<> make_tuple(int64_t n);
int tuple_size(Object* t);
/// Borrowed; IndexError "tuple index out of range".
Object* tuple_get(Object* t, int i);
/// Takes over `v`, releasing the previous item.
int tuple_set(Object* t, int i, Ref<> v);
Ref<> tuple_slice(Object* t, int i, int j);
/// Resizes a tuple whose count is 1; with keep_last, shrinking keeps the last
/// items and growing adds the new null slots at the front.
int tuple_resize(Ref<>* t, int64_t n, bool keep_last);
/// Builds a tuple of the given objects; they are borrowed and the tuple takes
/// its own reference to each.  A null item stands for an earlier failure
/// (error already set): the result is then null.
Ref<> pack_tuple(std::initializer_list<Object*> borrowed_items);

}  // namespace quelm
