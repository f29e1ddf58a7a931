// Tuples: immutable fixed-length sequences, type "tuple".
//
// The empty tuple is made once and kept (one extra reference), so every
// request for a 0-tuple returns it.  Destroyed tuples of sizes 1 to 19 go on
// a free list for their size, linked through their first item slot; a
// request for such a size reuses one.  Larger tuples are allocated and freed
// directly.  repr, print, compare and hash recurse over the items and enter
// a RecursionGuard per level, so deep nesting raises RuntimeError.
#include "objects/tupleobject.h"

#include <cstring>

#include "core/error.h"
#include "objects/stringobject.h"
#include "objects/textbuf.h"

namespace quelm {

namespace {

// Makes tuples and carries out the operations the interpreter reaches through TupleType. A new
// tuple comes from make_tuple with null slots, and callers then fill the slots with references the
// tuple will own; destruction gives those references back and may park the block for make_tuple to
// reuse. Functions reached through the type's slots cast their first operand without a check,
// whereas those meant for direct native calls test for null and for the type first.
constexpr int MAX_SAVED_SIZE = 20;  // sizes 1 .. MAX_SAVED_SIZE-1 are recycled

Object* empty_tuple = nullptr;
TupleObject* free_tuples[MAX_SAVED_SIZE];

inline TupleObject* as_tuple(Object* o) { return static_cast<TupleObject*>(o); }

void tuple_destroy(Object* o) {
  TupleObject* t = as_tuple(o);
  int n = t->size;
  for (int i = 0; i < n; ++i) xdecref(t->items[i]);
  // The items must be released before this point, because slot 0 is about to be overwritten by the
  // link. Size 0 is left out since it has no slot to hold one.
  if (n > 0 && n < MAX_SAVED_SIZE) {
    t->items[0] = reinterpret_cast<Object*>(free_tuples[n]);
    free_tuples[n] = t;
    return;
  }
  free_object(o);
}

// Items are printed with flags 0 whatever flags came in, so strings inside keep their quotes: a
// tuple of the one string a prints as ('a',). An error midway leaves the text already written in
// the stream.
int tuple_print(Object* o, FILE* fp, int flags) {
  RecursionGuard guard;
  if (guard.failed()) return -1;
  TupleObject* t = as_tuple(o);
  std::fputc('(', fp);
  for (int i = 0; i < t->size; ++i) {
    if (i > 0) std::fputs(", ", fp);
    if (print_object(t->items[i], fp, 0) != 0) return -1;
  }
  if (t->size == 1) std::fputc(',', fp);
  std::fputc(')', fp);
  return 0;
}

Ref<> tuple_repr(Object* o) {
  RecursionGuard guard;
  if (guard.failed()) return nullptr;
  TupleObject* t = as_tuple(o);
  // A failed growth is remembered by the buffer, so memory is checked once, in finish.
  TextBuf buf;
  buf.add("(");
  for (int i = 0; i < t->size; ++i) {
    if (i > 0) buf.add(", ");
    if (!buf.add_repr(t->items[i])) return nullptr;
  }
  if (t->size == 1) buf.add(",");
  buf.add(")");
  return buf.finish();
}

// The first unequal pair decides. When one tuple is a prefix of the other the shorter sorts first:
// (1, 2) against (1, 2, 5) gives 2 - 3 = -1. Sizes are not negative, so the subtraction cannot
// overflow.
int tuple_compare(Object* v, Object* w) {
  RecursionGuard guard;
  if (guard.failed()) return -1;
  TupleObject* a = as_tuple(v);
  TupleObject* b = as_tuple(w);
  int n = a->size < b->size ? a->size : b->size;
  for (int i = 0; i < n; ++i) {
    int c = compare_objects(a->items[i], b->items[i]);
    if (c != 0) return c;
  }
  return a->size - b->size;
}

// Mixes item hashes in order, then the size. For one item whose hash is 5: 0x345678 * 3 =
// 0x9D0368, xor 5 gives 0x9D036D, xor size 1 gives 0x9D036C. The value -1 is reserved for failure,
// so a computed -1 becomes -2.
int32_t tuple_hash(Object* o) {
  RecursionGuard guard;
  if (guard.failed()) return -1;
  TupleObject* t = as_tuple(o);
  uint32_t x = 0x345678;
  for (int i = 0; i < t->size; ++i) {
    int32_t y = hash_of(t->items[i]);
    if (y == -1) return -1;
    x = (x * 3u) ^ uint32_t(y);
  }
  x ^= uint32_t(t->size);
  int32_t h = int32_t(x);
  return h == -1 ? -2 : h;
}

int tuple_length(Object* o) { return as_tuple(o)->size; }

Ref<> tuple_item_slot(Object* o, int i) {
  TupleObject* t = as_tuple(o);
  if (i < 0 || i >= t->size) {
    error_set_text(IndexError, "tuple index out of range");
    return nullptr;
  }
  return newref(t->items[i]);
}

// Clamps the bounds instead of failing. With four items, bounds 6 and 9 become 6 and 4, then 6 and
// 6, which yields the empty tuple. A slice covering everything returns the tuple itself, which is
// possible because tuples are immutable.
Ref<> tuple_slice_slot(Object* o, int i, int j) {
  TupleObject* t = as_tuple(o);
  if (i < 0) i = 0;
  if (j > t->size) j = t->size;
  if (j < i) j = i;
  if (i == 0 && j == t->size) return newref(o);
  Ref<> r = make_tuple(int64_t(j) - i);
  if (!r) return nullptr;
  for (int k = i; k < j; ++k) {
    incref(t->items[k]);
    tuple_item(r, k - i) = t->items[k];
  }
  return r;
}

Ref<> tuple_concat(Object* v, Object* w) {
  if (!is_tuple(w)) {
    error_bad_argument();
    return nullptr;
  }
  TupleObject* a = as_tuple(v);
  TupleObject* b = as_tuple(w);
  Ref<> r = make_tuple(int64_t(a->size) + b->size);
  if (!r) return nullptr;
  for (int i = 0; i < a->size; ++i) {
    incref(a->items[i]);
    tuple_item(r, i) = a->items[i];
  }
  for (int i = 0; i < b->size; ++i) {
    incref(b->items[i]);
    tuple_item(r, a->size + i) = b->items[i];
  }
  return r;
}

Ref<> tuple_repeat(Object* o, int n) {
  TupleObject* t = as_tuple(o);
  if (n < 0) n = 0;
  if (t->size == 0 || n == 1) return newref(o);
  // The product is taken in 64 bits: 100000 items repeated 50000 times is 5000000000, above
  // INT32_MAX, and is refused before allocation.
  int64_t total = int64_t(t->size) * n;
  if (total > INT32_MAX) return error_no_memory();
  Ref<> r = make_tuple(total);
  if (!r) return nullptr;
  int k = 0;
  for (int rep = 0; rep < n; ++rep)
    for (int i = 0; i < t->size; ++i) {
      incref(t->items[i]);
      tuple_item(r, k++) = t->items[i];
    }
  return r;
}

const SequenceOps tuple_as_sequence{
    .seq_length = tuple_length,
    .seq_concat = tuple_concat,
    .seq_repeat = tuple_repeat,
    .seq_item = tuple_item_slot,
    .seq_slice = tuple_slice_slot,
};

}  // namespace

// basic_size leaves out the one slot that the items[1] declaration contributes, so item_size can
// account for every item.
TypeObject TupleType{{
    .name = "tuple",
    .basic_size = int(sizeof(TupleObject) - sizeof(Object*)),  // header up to items
    .item_size = int(sizeof(Object*)),
    .destroy = tuple_destroy,
    .print = tuple_print,
    .compare = tuple_compare,
    .repr = tuple_repr,
    .sequence = &tuple_as_sequence,
    .hash = tuple_hash,
}};

Ref<> make_tuple(int64_t n) {
  if (n < 0) {
    error_bad_internal_call();
    return nullptr;
  }
  if (n == 0) {
    if (!empty_tuple) {
      VarObject* e = alloc_var_object(&TupleType, 0);
      if (!e) return nullptr;
      empty_tuple = e;  // the interpreter keeps this reference
    }
    return newref(empty_tuple);
  }
  TupleObject* t;
  if (n < MAX_SAVED_SIZE && free_tuples[n]) {
    // Pops the head of the list for this size; its slot 0 holds the next free tuple, so the link
    // must be read before the slots are cleared.
    t = free_tuples[n];
    free_tuples[n] = reinterpret_cast<TupleObject*>(t->items[0]);
    t->refcount = 1;
    t->type = &TupleType;
    t->size = int32_t(n);
  } else {
    t = alloc_var<TupleObject>(&TupleType, n);
    if (!t) return nullptr;
  }
  // A recycled block still holds the link and pointers to items already released. Without
  // clearing, destroying a half-filled tuple would release them again.
  std::memset(t->items, 0, size_t(n) * sizeof(Object*));
  return steal(t);
}

int tuple_size(Object* t) {
  if (!t || !is_tuple(t)) {
    error_bad_internal_call();
    return -1;
  }
  return as_tuple(t)->size;
}

// The result is borrowed, unlike that of tuple_item_slot, which returns a new reference.
Object* tuple_get(Object* t, int i) {
  if (!t || !is_tuple(t)) {
    error_bad_internal_call();
    return nullptr;
  }
  if (i < 0 || i >= as_tuple(t)->size) {
    error_set_text(IndexError, "tuple index out of range");
    return nullptr;
  }
  return as_tuple(t)->items[i];
}

int tuple_set(Object* t, int i, Ref<> v) {
  if (!t || !is_tuple(t)) {
    // The value is dropped before the error is set, so code run by its release cannot disturb that
    // error.
    v.reset();
    error_bad_internal_call();
    return -1;
  }
  if (i < 0 || i >= as_tuple(t)->size) {
    v.reset();
    error_set_text(IndexError, "tuple assignment index out of range");
    return -1;
  }
  // The new item is in place before the old one is released, since the release may run code that
  // looks at this tuple.
  Object* old = as_tuple(t)->items[i];
  as_tuple(t)->items[i] = v.release();
  xdecref(old);
  return 0;
}

Ref<> tuple_slice(Object* t, int i, int j) {
  if (!t || !is_tuple(t)) {
    error_bad_internal_call();
    return nullptr;
  }
  return tuple_slice_slot(t, i, j);
}

// Needs the sole reference, which the shared empty tuple never satisfies, so even a 0 to 0 resize
// of it fails. After a failure *ref is null. Shrinking to 0 leaves the shared empty tuple in *ref.
int tuple_resize(Ref<>* ref, int64_t n, bool keep_last) {
  Object* o = ref->get();
  if (!o || !is_tuple(o) || o->refcount != 1 || n < 0) {
    ref->reset();
    error_bad_internal_call();
    return -1;
  }
  TupleObject* t = as_tuple(o);
  int old = t->size;
  if (n == old) return 0;
  // Build the new tuple first, then move the kept items across; the old
  // tuple ends with the items it still owns (the dropped ones).
  Ref<> r = make_tuple(n);
  if (!r) {
    ref->reset();
    return -1;
  }
  int64_t keep = n < old ? n : old;
  // With keep_last, shrinking 5 to 2 reads from old slot 3, and growing 2 to 5 writes from new
  // slot 3, leaving slots 0 to 2 null.
  int64_t src = (keep_last && n < old) ? old - n : 0;
  int64_t dst = (keep_last && n > old) ? n - old : 0;
  for (int64_t k = 0; k < keep; ++k) {
    tuple_item(r, int(dst + k)) = t->items[src + k];
    // The reference moves without a count change, so the old slot must be nulled or the old tuple
    // would release the item too.
    t->items[src + k] = nullptr;
  }
  *ref = std::move(r);  // releases the old tuple and the items it still holds
  return 0;
}

Ref<> pack_tuple(std::initializer_list<Object*> borrowed_items) {
  // All items are checked before anything is allocated, and an error already set is kept in
  // preference to the generic one.
  for (Object* o : borrowed_items)
    if (!o) {
      if (!error_current()) error_bad_internal_call();
      return nullptr;
    }
  Ref<> t = make_tuple(int64_t(borrowed_items.size()));
  if (!t) return nullptr;
  int i = 0;
  for (Object* o : borrowed_items) {
    incref(o);
    tuple_item(t, i++) = o;
  }
  return t;
}

}  // namespace quelm
