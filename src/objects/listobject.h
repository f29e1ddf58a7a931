// Lists: mutable growable sequences, type "list".  The item array grows to
// a rounded-up capacity (multiples of 10 below 500, of 100 from 500 on); a
// list owns one reference to each of its `count` items.
#pragma once

#include "core/object.h"

namespace quelm {

struct ListObject : Object {
  int count;
  int allocated;   // capacity of items
  Object** items;  // null while the list is empty and has never grown
};

extern TypeObject ListType;

inline bool is_list(Object* o) { return o->type == &ListType; }
inline Object*& list_item(Object* l, int i) { return static_cast<ListObject*>(l)->items[i]; }
inline int list_len(Object* l) { return static_cast<ListObject*>(l)->count; }

/// A new list of n null items.
Ref<> make_list(int64_t n);
int list_size(Object* l);
/// Borrowed; IndexError "list index out of range".
Object* list_get(Object* l, int i);
/// Takes over `v`, releasing the previous item.
int list_set(Object* l, int i, Ref<> v);
/// Inserts before i (clamped), taking its own reference.
int list_insert(Object* l, int i, Object* v);
int list_append(Object* l, Object* v);
Ref<> list_slice(Object* l, int i, int j);
int list_set_slice(Object* l, int i, int j, Object* v);
/// Sorts with compare_objects.  May run user code.
int list_sort(Object* l);
/// Sorts with a comparison function (called with a 2-tuple, answering an
/// int), or with compare_objects when `compare` is null.  While it runs the
/// list looks empty; 0 or -1.  May run user code.
int list_sort_with(Object* l, Object* compare);
int list_reverse(Object* l);
Ref<> list_to_tuple(Object* l);

}  // namespace quelm
