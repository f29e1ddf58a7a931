// Range objects, type "xrange": start, step, len values per repetition and
// reps repetitions; item i is start + (i mod len) * step.  The total length
// len * reps is kept within the int range.
#include "objects/rangeobject.h"

#include <cinttypes>
#include <cstdio>

#include "core/error.h"
#include "core/modsupport.h"
#include "objects/intobject.h"
#include "objects/listobject.h"
#include "objects/methodobject.h"
#include "objects/textbuf.h"

namespace quelm {

namespace {

// Computes the items of a repeated arithmetic run on demand from four integers. make_range
// normalises the counts and limits the total length, and the other code leans on that limit when
// it narrows lengths and indexes to int. Printing, indexing and tolist share range_value, while
// repetition and slicing return either the same object or a new one from make_range.
inline RangeObject* as_range(Object* o) { return static_cast<RangeObject*>(o); }

inline int64_t total_length(RangeObject* r) { return int64_t(r->len) * r->reps; }

/// Value i of one repetition, wrapped to 32 bits.
inline int32_t range_value(RangeObject* r, int64_t i) {
  // Needs len > 0, which holds for an index below the total length. With start 10, step 5 and len
  // 3, item 4 gives 4 % 3 = 1 and so 15.
  int64_t v = int64_t(r->start) + (i % r->len) * int64_t(r->step);
  return int32_t(uint32_t(uint64_t(v)));
}

void range_destroy(Object* o) { free_object(o); }

int range_print(Object* o, FILE* fp, int flags) {
  RangeObject* r = as_range(o);
  int64_t n = total_length(r);
  std::fputc('(', fp);
  for (int64_t i = 0; i < n; ++i) {
    if (i > 0) std::fputs(", ", fp);
    std::fprintf(fp, "%d", int(range_value(r, i)));
  }
  // A single item is printed like a one-element tuple, as in "(7,)".
  if (r->len == 1 && r->reps == 1) std::fputc(',', fp);
  std::fputc(')', fp);
  return 0;
}

Ref<> range_repr(Object* o) {
  RangeObject* r = as_range(o);
  char buf[128];
  // The second number is the stop value, computed in 64 bits so it is not wrapped: start 0, step
  // 3, len 4, reps 1 gives "(xrange(0, 12, 3) * 1)".
  std::snprintf(buf, sizeof buf, "(xrange(%" PRId64 ", %" PRId64 ", %" PRId64 ") * %d)",
                int64_t(r->start), int64_t(r->start) + int64_t(r->step) * r->len,
                int64_t(r->step), int(r->reps));
  return make_string_from_text(buf);
}

// Orders by start, step, len and reps, the first difference deciding. Fields are compared, not
// items, so two empty ranges with different starts are unequal.
int range_compare(Object* v, Object* w) {
  RangeObject* a = as_range(v);
  RangeObject* b = as_range(w);
  int64_t d = int64_t(a->start) - b->start;
  if (d == 0) d = int64_t(a->step) - b->step;
  if (d == 0) d = int64_t(a->len) - b->len;
  if (d == 0) d = int64_t(a->reps) - b->reps;
  // A difference of two 32-bit values can exceed int, for example 2147483647 - (-1) = 2147483648,
  // so it is reduced to its sign.
  if (d > INT32_MAX) return 1;
  if (d < INT32_MIN) return -1;
  return int(d);
}

int range_length(Object* o) { return int(total_length(as_range(o))); }

Ref<> range_item(Object* o, int i) {
  RangeObject* r = as_range(o);
  if (i < 0 || i >= total_length(r)) {
    error_set_text(IndexError, "range object index out of range");
    return nullptr;
  }
  return make_int(range_value(r, i));
}

Ref<> range_concat(Object* v, Object* w) {
  error_set_text(TypeError, "cannot concatenate range objects");
  return nullptr;
}

Ref<> range_repeat(Object* o, int n) {
  RangeObject* r = as_range(o);
  // A negative count gives an empty range; zero needs no case of its own, as it yields reps = 0
  // below.
  if (n < 0) return make_range(0, 0, 1, 1);
  if (n == 1) return newref(o);
  int64_t reps = int64_t(r->reps) * n;
  // Checked before narrowing to 32 bits: 50000 repetitions times 50000 is 2500000000, too large.
  // make_range then checks the product with len.
  if (reps > INT32_MAX) return error_no_memory();
  return make_range(r->start, r->len, r->step, int32_t(reps));
}

Ref<> range_slice(Object* o, int i, int j) {
  RangeObject* r = as_range(o);
  if (r->reps != 1) {
    error_set_text(TypeError, "cannot slice a replicated range");
    return nullptr;
  }
  // Clamping i first and then raising j to i keeps j - i from going negative. With len 5, bounds 3
  // and 1 become 3 and 3, an empty range; -2 and 9 become 0 and 5, which returns the same object.
  if (i < 0) i = 0;
  if (i > r->len) i = r->len;
  if (j < i) j = i;
  if (j > r->len) j = r->len;
  if (i == 0 && j == r->len) return newref(o);
  // The new start is item i of the old run: start 10, step 5, bounds 2 and 4 give start 20 and len
  // 2, so 20 and 25.
  int32_t start = int32_t(uint32_t(uint64_t(int64_t(r->start) + int64_t(i) * r->step)));
  return make_range(start, j - i, r->step, 1);
}

Ref<> range_tolist(Object* self, Object* args) {
  if (!getargs(args, "")) return nullptr;
  RangeObject* r = as_range(self);
  int64_t n = total_length(r);
  Ref<> list = make_list(n);
  if (!list) return nullptr;
  for (int64_t i = 0; i < n; ++i) {
    Ref<> v = make_int(range_value(r, i));
    if (!v) return nullptr;
    list_item(list, int(i)) = v.release();
  }
  return list;
}

// The null name ends the table; the lookup loops stop only there.
const MethodEntry range_methods[] = {
    {"tolist", range_tolist, 0, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

Ref<> range_getattr(Object* o, const char* name) { return find_method(range_methods, o, name); }

const SequenceOps range_as_sequence{
    .seq_length = range_length,
    .seq_concat = range_concat,
    .seq_repeat = range_repeat,
    .seq_item = range_item,
    .seq_slice = range_slice,
};

}  // namespace

TypeObject RangeType{{
    .name = "xrange",
    .basic_size = int(sizeof(RangeObject)),
    .destroy = range_destroy,
    .print = range_print,
    .get_attr = range_getattr,
    .compare = range_compare,
    .repr = range_repr,
    .sequence = &range_as_sequence,
}};

Ref<> make_range(int32_t start, int32_t len, int32_t step, int32_t reps) {
  // Both counts are clamped before the product is tested, since two negative counts would
  // otherwise multiply to a positive length.
  if (len < 0) len = 0;
  if (reps < 0) reps = 0;
  if (int64_t(len) * reps > INT32_MAX) return error_no_memory();
  RangeObject* r = alloc<RangeObject>(&RangeType);
  if (!r) return nullptr;
  r->start = start;
  r->len = len;
  r->step = step;
  r->reps = reps;
  return steal(r);
}

}  // namespace quelm
