// Lists: mutable growable sequences, type "list".
//
// A list owns one reference to each of its `count` items.  `allocated` is
// the capacity of `items`: a list made with n items has exactly n slots; a
// list that grows gets the rounded-up size of its new count (multiples of 10
// below 500, of 100 from 500 on), and one that shrinks gives memory back
// when the rounded size of the new count is smaller than the capacity.  So
// most appends touch no allocator at all.
//
// Anything that may run user code (comparisons, repr of items, releasing
// items) re-reads the list after the call and holds its own reference to
// the item in use, so a list mutated meanwhile is never read out of bounds.
// Sorting works on a detached array: while it runs the list looks empty.
#include "objects/listobject.h"

#include <cstring>

#include "core/error.h"
#include "core/memory.h"
#include "core/modsupport.h"
#include "eval/call.h"
#include "objects/intobject.h"
#include "objects/methodobject.h"
#include "objects/stringobject.h"
#include "objects/textbuf.h"
#include "objects/tupleobject.h"

namespace quelm {

namespace {

inline ListObject* as_list(Object* o) { return static_cast<ListObject*>(o); }

/// The rounded array size for a count.
int64_t rounded_size(int64_t n) {
  if (n < 500) return (n + 9) / 10 * 10;
  return (n + 99) / 100 * 100;
}

/// Makes room for `need` items (need > allocated); the list is unchanged on
/// failure (MemoryError, -1).
int grow_to(ListObject* l, int64_t need) {
  if (need > INT32_MAX) {
    error_no_memory();
    return -1;
  }
  int64_t cap = rounded_size(need);
  if (cap > INT32_MAX) cap = INT32_MAX;
  uint64_t bytes = uint64_t(cap) * sizeof(Object*);
  auto* p = static_cast<Object**>(mem_realloc(l->items, size_t(bytes)));
  if (!p) {
    error_no_memory();
    return -1;
  }
  l->items = p;
  l->allocated = int(cap);
  return 0;
}

/// After the count fell: gives memory back when the rounded size is smaller.
void shrink_fit(ListObject* l) {
  int64_t cap = rounded_size(l->count);
  if (cap >= l->allocated) return;
  if (cap == 0) {
    mem_free(l->items);
    l->items = nullptr;
    l->allocated = 0;
    return;
  }
  auto* p = static_cast<Object**>(mem_realloc(l->items, size_t(cap) * sizeof(Object*)));
  if (!p) return;  // a refusal to shrink keeps the larger array
  l->items = p;
  l->allocated = int(cap);
}

Object* index_error_text = nullptr;  // "list index out of range", made once

void list_index_error() {
  if (!index_error_text) {
    Ref<> s = make_string_from_text("list index out of range");
    if (!s) return;
    index_error_text = s.release();
  }
  error_set_value(IndexError, index_error_text);
}

void list_destroy(Object* o) {
  ListObject* l = as_list(o);
  Object** items = l->items;
  int n = l->count;
  l->items = nullptr;
  l->count = 0;
  l->allocated = 0;
  for (int i = 0; i < n; ++i) xdecref(items[i]);
  mem_free(items);
  free_object(o);
}

int list_print(Object* o, FILE* fp, int flags) {
  RecursionGuard guard;
  if (guard.failed()) return -1;
  ListObject* l = as_list(o);
  std::fputc('[', fp);
  for (int i = 0; i < l->count; ++i) {
    if (i > 0) std::fputs(", ", fp);
    Ref<> item = newref(l->items[i]);
    if (print_object(item, fp, 0) != 0) return -1;
  }
  std::fputc(']', fp);
  return 0;
}

Ref<> list_repr(Object* o) {
  RecursionGuard guard;
  if (guard.failed()) return nullptr;
  ListObject* l = as_list(o);
  TextBuf buf;
  buf.add("[");
  for (int i = 0; i < l->count; ++i) {
    if (i > 0) buf.add(", ");
    Ref<> item = newref(l->items[i]);
    if (!buf.add_repr(item)) return nullptr;
  }
  buf.add("]");
  return buf.finish();
}

int list_compare(Object* v, Object* w) {
  RecursionGuard guard;
  if (guard.failed()) return -1;
  ListObject* a = as_list(v);
  ListObject* b = as_list(w);
  for (int i = 0; i < a->count && i < b->count; ++i) {
    Ref<> x = newref(a->items[i]);
    Ref<> y = newref(b->items[i]);
    int c = compare_objects(x, y);
    if (c != 0) return c;
  }
  return a->count - b->count;
}

int list_length(Object* o) { return as_list(o)->count; }

Ref<> list_item_slot(Object* o, int i) {
  ListObject* l = as_list(o);
  if (i < 0 || i >= l->count) {
    list_index_error();
    return nullptr;
  }
  return newref(l->items[i]);
}

Ref<> list_slice_slot(Object* o, int i, int j) {
  ListObject* l = as_list(o);
  if (i < 0) i = 0;
  if (i > l->count) i = l->count;
  if (j < i) j = i;
  if (j > l->count) j = l->count;
  Ref<> r = make_list(int64_t(j) - i);
  if (!r) return nullptr;
  for (int k = i; k < j; ++k) {
    incref(l->items[k]);
    list_item(r, k - i) = l->items[k];
  }
  return r;
}

Ref<> list_concat(Object* v, Object* w) {
  if (!is_list(w)) {
    error_bad_argument();
    return nullptr;
  }
  ListObject* a = as_list(v);
  ListObject* b = as_list(w);
  Ref<> r = make_list(int64_t(a->count) + b->count);
  if (!r) return nullptr;
  for (int i = 0; i < a->count; ++i) {
    incref(a->items[i]);
    list_item(r, i) = a->items[i];
  }
  for (int i = 0; i < b->count; ++i) {
    incref(b->items[i]);
    list_item(r, a->count + i) = b->items[i];
  }
  return r;
}

Ref<> list_repeat(Object* o, int n) {
  ListObject* l = as_list(o);
  if (n < 0) n = 0;
  int64_t total = int64_t(l->count) * n;
  if (total > INT32_MAX) return error_no_memory();
  Ref<> r = make_list(total);
  if (!r) return nullptr;
  int64_t k = 0;
  for (int rep = 0; rep < n; ++rep)
    for (int i = 0; i < l->count; ++i) {
      incref(l->items[i]);
      list_item(r, int(k++)) = l->items[i];
    }
  return r;
}

/// Slice assignment; `v` is a list or null (deletion).
int list_assign_slice(Object* o, int ilow, int ihigh, Object* v) {
  ListObject* l = as_list(o);
  if (v && !is_list(v)) {
    error_bad_argument();
    return -1;
  }
  if (v == o) {
    // Assigning a list to a slice of itself: use a copy of it.
    Ref<> copy = list_slice_slot(v, 0, as_list(v)->count);
    if (!copy) return -1;
    return list_assign_slice(o, ilow, ihigh, copy);
  }
  if (ilow < 0) ilow = 0;
  if (ilow > l->count) ilow = l->count;
  if (ihigh < ilow) ihigh = ilow;
  if (ihigh > l->count) ihigh = l->count;
  int n = v ? as_list(v)->count : 0;
  int removed = ihigh - ilow;
  int64_t d = int64_t(n) - removed;

  // The replaced items are released only once the list is consistent again.
  Object** saved = nullptr;
  if (removed > 0) {
    saved = static_cast<Object**>(mem_alloc(size_t(removed) * sizeof(Object*)));
    if (!saved) {
      error_no_memory();
      return -1;
    }
    std::memcpy(saved, l->items + ilow, size_t(removed) * sizeof(Object*));
  }
  if (d > 0) {
    int64_t need = int64_t(l->count) + d;
    if (need > l->allocated && grow_to(l, need) < 0) {
      mem_free(saved);
      return -1;
    }
    std::memmove(l->items + ihigh + d, l->items + ihigh,
                 size_t(l->count - ihigh) * sizeof(Object*));
    l->count += int(d);
  } else if (d < 0) {
    std::memmove(l->items + ihigh + d, l->items + ihigh,
                 size_t(l->count - ihigh) * sizeof(Object*));
    l->count += int(d);
  }
  for (int k = 0; k < n; ++k) {
    Object* x = as_list(v)->items[k];
    incref(x);
    l->items[ilow + k] = x;
  }
  if (d < 0) shrink_fit(l);
  for (int k = 0; k < removed; ++k) xdecref(saved[k]);
  mem_free(saved);
  return 0;
}

int list_assign_item(Object* o, int i, Object* v) {
  ListObject* l = as_list(o);
  if (i < 0 || i >= l->count) {
    error_set_text(IndexError, "list assignment index out of range");
    return -1;
  }
  if (!v) return list_assign_slice(o, i, i + 1, nullptr);
  incref(v);
  Object* old = l->items[i];
  l->items[i] = v;
  xdecref(old);
  return 0;
}

int insert_item(ListObject* l, int i, Object* v) {
  if (!v) {
    error_bad_internal_call();
    return -1;
  }
  int64_t need = int64_t(l->count) + 1;
  if (need > l->allocated && grow_to(l, need) < 0) return -1;
  if (i < 0) i = 0;
  if (i > l->count) i = l->count;
  std::memmove(l->items + i + 1, l->items + i, size_t(l->count - i) * sizeof(Object*));
  incref(v);
  l->items[i] = v;
  ++l->count;
  return 0;
}

// ---------------------------------------------------------------------------
// Sorting.  The items are moved to a detached array, which is sorted by a
// merge sort (binary insertion for short runs).  Every index the sort uses
// is bounded by the run limits alone, so an inconsistent comparison cannot
// make it read or write outside the array, and the array always holds a
// permutation of the original items.  Once a comparison fails, every later
// comparison answers 0 without calling anything, so the sort ends quickly.

struct SortContext {
  Object* compare;  // user comparison function or null
  bool failed = false;
};

/// Negative, 0 or positive: whether a sorts before b.
int sort_compare(SortContext& cx, Object* a, Object* b) {
  if (cx.failed) return 0;
  if (!cx.compare) {
    int c = compare_objects(a, b);
    if (error_current()) {
      cx.failed = true;
      return 0;
    }
    return c;
  }
  Ref<> args = pack_tuple({a, b});
  if (!args) {
    cx.failed = true;
    return 0;
  }
  Ref<> r = call_object(cx.compare, args, nullptr);
  if (!r) {
    if (!error_current()) error_set_text(SystemError, "NULL result without error in call_object");
    cx.failed = true;
    return 0;
  }
  if (!is_int(r)) {
    error_set_text(TypeError, "comparison function should return int");
    cx.failed = true;
    return 0;
  }
  int32_t v = int_value(r);
  return v < 0 ? -1 : v > 0 ? 1 : 0;
}

constexpr int64_t INSERTION_RUN = 16;

void insertion_sort(SortContext& cx, Object** a, int64_t lo, int64_t hi) {
  for (int64_t i = lo + 1; i < hi; ++i) {
    Object* x = a[i];
    // Binary search for the insertion point in [lo, i).
    int64_t l = lo, r = i;
    while (l < r) {
      int64_t m = l + (r - l) / 2;
      if (sort_compare(cx, x, a[m]) < 0)
        r = m;
      else
        l = m + 1;
    }
    std::memmove(a + l + 1, a + l, size_t(i - l) * sizeof(Object*));
    a[l] = x;
  }
}

/// Merges a[lo, mid) and a[mid, hi) through tmp.
void merge_runs(SortContext& cx, Object** a, Object** tmp, int64_t lo, int64_t mid, int64_t hi) {
  std::memcpy(tmp + lo, a + lo, size_t(hi - lo) * sizeof(Object*));
  int64_t i = lo, j = mid, k = lo;
  while (i < mid && j < hi) {
    if (sort_compare(cx, tmp[j], tmp[i]) < 0)
      a[k++] = tmp[j++];
    else
      a[k++] = tmp[i++];
  }
  while (i < mid) a[k++] = tmp[i++];
  while (j < hi) a[k++] = tmp[j++];
}

/// Sorts a[0, n); false (MemoryError) when the work array can't be had.
bool sort_array(SortContext& cx, Object** a, int64_t n) {
  for (int64_t lo = 0; lo < n; lo += INSERTION_RUN)
    insertion_sort(cx, a, lo, lo + INSERTION_RUN < n ? lo + INSERTION_RUN : n);
  if (n <= INSERTION_RUN) return true;
  auto* tmp = static_cast<Object**>(mem_alloc(size_t(n) * sizeof(Object*)));
  if (!tmp) {
    error_no_memory();
    return false;
  }
  for (int64_t width = INSERTION_RUN; width < n; width *= 2) {
    for (int64_t lo = 0; lo + width < n; lo += 2 * width) {
      int64_t mid = lo + width;
      int64_t hi = mid + width < n ? mid + width : n;
      merge_runs(cx, a, tmp, lo, mid, hi);
    }
  }
  mem_free(tmp);
  return true;
}

/// The sort proper; 0 or -1.  May run user code.
int sort_list(Object* o, Object* compare) {
  ListObject* l = as_list(o);
  if (l->count < 2) return 0;
  // Detach the items: the list looks empty while the sort runs.
  Object** items = l->items;
  int n = l->count;
  int allocated = l->allocated;
  l->items = nullptr;
  l->count = 0;
  l->allocated = 0;

  SortContext cx{compare};
  bool ok = true;
  if (compare) {
    // A comparison function that fails on the first pair leaves the list
    // as it was.
    Ref<> args = pack_tuple({items[0], items[1]});
    Ref<> r = args ? call_object(compare, args, nullptr) : nullptr;
    if (!r) {
      if (!error_current()) error_set_text(SystemError, "NULL result without error in call_object");
      ok = false;
    }
  }
  if (ok) ok = sort_array(cx, items, n) && !cx.failed;

  // Put the items back.  Whatever the comparisons stored in the list
  // meanwhile is dropped, once the list is whole again.
  Object** extra = l->items;
  int extra_count = l->count;
  l->items = items;
  l->count = n;
  l->allocated = allocated;
  if (extra || extra_count) {
    for (int i = 0; i < extra_count; ++i) xdecref(extra[i]);
    mem_free(extra);
    if (ok && !error_current()) {
      error_set_text(ValueError, "list modified during sort");
      return -1;
    }
  }
  return ok ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Methods (calling flag 0: one argument arrives bare, several as a tuple).

/// compare_objects for the searching methods, as -1, 0 or 1; -2 when the
/// comparison could not be completed (nesting too deep) and left its error
/// set.
int search_compare(Object* item, Object* x) {
  bool had_error = error_current() != nullptr;
  int c = compare_objects(item, x);
  if (!had_error && error_current()) return -2;
  return c < 0 ? -1 : c > 0 ? 1 : 0;  // -2 is kept for "failed"
}

Ref<> list_append_method(Object* self, Object* args) {
  Object* v;
  if (!getargs(args, "O", &v)) return nullptr;
  if (insert_item(as_list(self), as_list(self)->count, v) < 0) return nullptr;
  return new_none();
}

Ref<> list_insert_method(Object* self, Object* args) {
  int i;
  Object* v;
  if (!getargs(args, "(iO)", &i, &v)) return nullptr;
  if (insert_item(as_list(self), i, v) < 0) return nullptr;
  return new_none();
}

Ref<> list_count_method(Object* self, Object* args) {
  if (!args) {
    error_bad_argument();
    return nullptr;
  }
  ListObject* l = as_list(self);
  int32_t count = 0;
  for (int i = 0; i < l->count; ++i) {
    Ref<> item = newref(l->items[i]);
    int c = search_compare(item, args);
    if (c == -2) return nullptr;
    if (c == 0) ++count;
  }
  return make_int(count);
}

Ref<> list_index_method(Object* self, Object* args) {
  if (!args) {
    error_bad_argument();
    return nullptr;
  }
  ListObject* l = as_list(self);
  for (int i = 0; i < l->count; ++i) {
    Ref<> item = newref(l->items[i]);
    int c = search_compare(item, args);
    if (c == -2) return nullptr;
    if (c == 0) return make_int(i);
  }
  error_set_text(ValueError, "list.index(x): x not in list");
  return nullptr;
}

Ref<> list_remove_method(Object* self, Object* args) {
  if (!args) {
    error_bad_argument();
    return nullptr;
  }
  ListObject* l = as_list(self);
  for (int i = 0; i < l->count; ++i) {
    Ref<> item = newref(l->items[i]);
    int c = search_compare(item, args);
    if (c == -2) return nullptr;
    if (c == 0) {
      // The comparison may have changed the list: delete what is at i now.
      if (i >= l->count) break;
      if (list_assign_slice(self, i, i + 1, nullptr) < 0) return nullptr;
      return new_none();
    }
  }
  error_set_text(ValueError, "list.remove(x): x not in list");
  return nullptr;
}

Ref<> list_reverse_method(Object* self, Object* args) {
  if (args) {
    error_bad_argument();
    return nullptr;
  }
  list_reverse(self);
  return new_none();
}

Ref<> list_sort_method(Object* self, Object* args) {
  if (sort_list(self, args) < 0) return nullptr;
  return new_none();
}

const MethodEntry list_methods[] = {
    {"append", list_append_method, 0, nullptr},
    {"count", list_count_method, 0, nullptr},
    {"index", list_index_method, 0, nullptr},
    {"insert", list_insert_method, 0, nullptr},
    {"sort", list_sort_method, 0, nullptr},
    {"remove", list_remove_method, 0, nullptr},
    {"reverse", list_reverse_method, 0, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

Ref<> list_getattr(Object* o, const char* name) { return find_method(list_methods, o, name); }

const SequenceOps list_as_sequence{
    .seq_length = list_length,
    .seq_concat = list_concat,
    .seq_repeat = list_repeat,
    .seq_item = list_item_slot,
    .seq_slice = list_slice_slot,
    .seq_set_item = list_assign_item,
    .seq_set_slice = list_assign_slice,
};

}  // namespace

TypeObject ListType{{
    .name = "list",
    .basic_size = int(sizeof(ListObject)),
    .destroy = list_destroy,
    .print = list_print,
    .get_attr = list_getattr,
    .compare = list_compare,
    .repr = list_repr,
    .sequence = &list_as_sequence,
}};

Ref<> make_list(int64_t n) {
  if (n < 0) {
    error_bad_internal_call();
    return nullptr;
  }
  if (n > INT32_MAX) return error_no_memory();
  Object** items = nullptr;
  if (n > 0) {
    items = static_cast<Object**>(mem_alloc(size_t(n) * sizeof(Object*)));
    if (!items) return error_no_memory();
    std::memset(items, 0, size_t(n) * sizeof(Object*));
  }
  ListObject* l = alloc<ListObject>(&ListType);
  if (!l) {
    mem_free(items);
    return nullptr;
  }
  l->count = int(n);
  l->allocated = int(n);
  l->items = items;
  return steal(l);
}

int list_size(Object* l) {
  if (!l || !is_list(l)) {
    error_bad_internal_call();
    return -1;
  }
  return as_list(l)->count;
}

Object* list_get(Object* l, int i) {
  if (!l || !is_list(l)) {
    error_bad_internal_call();
    return nullptr;
  }
  if (i < 0 || i >= as_list(l)->count) {
    list_index_error();
    return nullptr;
  }
  return as_list(l)->items[i];
}

int list_set(Object* l, int i, Ref<> v) {
  if (!l || !is_list(l)) {
    v.reset();
    error_bad_internal_call();
    return -1;
  }
  if (i < 0 || i >= as_list(l)->count) {
    v.reset();
    error_set_text(IndexError, "list assignment index out of range");
    return -1;
  }
  Object* old = as_list(l)->items[i];
  as_list(l)->items[i] = v.release();
  xdecref(old);
  return 0;
}

int list_insert(Object* l, int i, Object* v) {
  if (!l || !is_list(l)) {
    error_bad_internal_call();
    return -1;
  }
  return insert_item(as_list(l), i, v);
}

int list_append(Object* l, Object* v) {
  if (!l || !is_list(l)) {
    error_bad_internal_call();
    return -1;
  }
  return insert_item(as_list(l), as_list(l)->count, v);
}

Ref<> list_slice(Object* l, int i, int j) {
  if (!l || !is_list(l)) {
    error_bad_internal_call();
    return nullptr;
  }
  return list_slice_slot(l, i, j);
}

int list_set_slice(Object* l, int i, int j, Object* v) {
  if (!l || !is_list(l)) {
    error_bad_internal_call();
    return -1;
  }
  return list_assign_slice(l, i, j, v);
}

int list_sort(Object* l) {
  if (!l || !is_list(l)) {
    error_bad_internal_call();
    return -1;
  }
  return sort_list(l, nullptr);
}

int list_sort_with(Object* l, Object* compare) {
  if (!l || !is_list(l)) {
    error_bad_internal_call();
    return -1;
  }
  return sort_list(l, compare);
}

int list_reverse(Object* l) {
  if (!l || !is_list(l)) {
    error_bad_internal_call();
    return -1;
  }
  ListObject* p = as_list(l);
  if (p->count < 2) return 0;
  for (int i = 0, j = p->count - 1; i < j; ++i, --j) {
    Object* t = p->items[i];
    p->items[i] = p->items[j];
    p->items[j] = t;
  }
  return 0;
}

Ref<> list_to_tuple(Object* l) {
  if (!l || !is_list(l)) {
    error_bad_internal_call();
    return nullptr;
  }
  ListObject* p = as_list(l);
  Ref<> t = make_tuple(p->count);
  if (!t) return nullptr;
  for (int i = 0; i < p->count; ++i) {
    incref(p->items[i]);
    tuple_item(t, i) = p->items[i];
  }
  return t;
}

}  // namespace quelm
