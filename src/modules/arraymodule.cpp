// The built-in module "array": the "array" type, a mutable sequence of
// items of one type code stored in machine format, with conversions to and
// from lists, strings and open files.
//
// Invariants of an array: `items` is null exactly when the buffer is
// empty, otherwise it holds at least count * itemsize bytes plus one spare
// byte; count * itemsize never exceeds the largest string, so tostring()
// and tofile() always work.  Values are converted to item bytes into a
// local buffer before the array is touched: a conversion may run user code
// (a class's __int__) that resizes the very array being stored into, so
// indices are checked again after conversion and no pointer into the
// buffer is kept across it.
#include "modules/arraymodule.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/error.h"
#include "core/memory.h"
#include "core/modsupport.h"
#include "objects/dictobject.h"
#include "objects/fileobject.h"
#include "objects/floatobject.h"
#include "objects/intobject.h"
#include "objects/listobject.h"
#include "objects/methodobject.h"
#include "objects/moduleobject.h"
#include "objects/stringobject.h"
#include "objects/textbuf.h"
#include "objects/tupleobject.h"
#include "runtime/run.h"

namespace quelm {

namespace {

/// The largest item in bytes (a double).
constexpr int MAX_ITEM_SIZE = 8;

/// One row of the type-code table.
struct ArrayDescr {
  // Picked by the user and matched by array_new; the row whose code is zero ends its search.
  char code;
  // Bytes per item. It must not exceed MAX_ITEM_SIZE, because insert_item, array_ass_item and
  // array_reverse hold one item in a stack buffer of that size.
  int itemsize;
  /// The item at p as an object.
  Ref<> (*get)(const char* p);
  /// Converts v to item bytes at p; 0, or -1 with an error set.  May run
  /// user code.
  int (*convert)(Object* v, char* p);
};

// An array object. Its buffer is packed, so item i starts at byte i * itemsize.
struct ArrayObject : Object {
  // Length in items, not bytes. It changes through array_resize, which keeps it in step with the
  // buffer.
  int count;
  char* items;  // owned; null when empty
  // Points into the static table and is not owned. Arrays are compatible for concatenation and
  // slice assignment only when these pointers are equal, so "i" and "l" do not mix even though
  // both store 4 bytes.
  const ArrayDescr* descriptor;
};

// Declared ahead of its definition because is_array and new_array need its address, while its
// initializer needs the slot functions defined further down.
extern TypeObject ArrayType;

// The cast is unchecked. Slots and methods use it on their own object; any other operand has to
// pass is_array first.
inline ArrayObject* as_array(Object* o) { return static_cast<ArrayObject*>(o); }
inline bool is_array(Object* o) { return o->type == &ArrayType; }

// ---------------------------------------------------------------------------
// Item conversions.

template <class T>
T load(const char* p) {
  // Copying bytes avoids any alignment or aliasing demand on p, which a cast to T* and a
  // dereference would impose.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// Counterpart of load: writes v in the machine's own byte order, with no alignment demand on p.
template <class T>
void save(char* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

Ref<> c_get(const char* p) { return make_string(p, 1); }
// Plain char may be unsigned on some platforms; the cast makes byte 0xFF read as -1 everywhere.
Ref<> b_get(const char* p) { return make_int(static_cast<signed char>(*p)); }
Ref<> h_get(const char* p) { return make_int(load<int16_t>(p)); }
// Serves both "i" and "l", whose items are the same 4-byte signed integers.
Ref<> i_get(const char* p) { return make_int(load<int32_t>(p)); }
Ref<> f_get(const char* p) { return make_float(load<float>(p)); }
Ref<> d_get(const char* p) { return make_float(load<double>(p)); }

// Like its siblings below, it parses into a local first and writes to p only on success, so a
// failed conversion leaves the destination as it was.
int c_convert(Object* v, char* p) {
  char x;
  if (!getargs(v, "c;array item must be char", &x)) return -1;
  *p = x;
  return 0;
}
int b_convert(Object* v, char* p) {
  char x;
  if (!getargs(v, "b;array item must be integer", &x)) return -1;
  *p = x;
  return 0;
}
int h_convert(Object* v, char* p) {
  int16_t x;
  if (!getargs(v, "h;array item must be integer", &x)) return -1;
  save(p, x);
  return 0;
}
int i_convert(Object* v, char* p) {
  // A plain int here, where l_convert takes an int32_t; the cast below fixes the stored width at
  // the table's 4 bytes.
  int x;
  if (!getargs(v, "i;array item must be integer", &x)) return -1;
  save(p, static_cast<int32_t>(x));
  return 0;
}
int l_convert(Object* v, char* p) {
  int32_t x;
  if (!getargs(v, "l;array item must be integer", &x)) return -1;
  save(p, x);
  return 0;
}
int f_convert(Object* v, char* p) {
  // The "f" unit rounds to single precision; values beyond the float range
  // become infinities.
  float x;
  if (!getargs(v, "f;array item must be float", &x)) return -1;
  save(p, x);
  return 0;
}
int d_convert(Object* v, char* p) {
  double x;
  if (!getargs(v, "d;array item must be float", &x)) return -1;
  save(p, x);
  return 0;
}

// Searched from the top by array_new until the zero code. Each itemsize has to match what its get
// reads and its convert writes, since all offsets are computed from it.
const ArrayDescr descriptors[] = {
    {'c', 1, c_get, c_convert},
    {'b', 1, b_get, b_convert},
    {'h', 2, h_get, h_convert},
    {'i', 4, i_get, i_convert},
    {'l', 4, i_get, l_convert},
    {'f', 4, f_get, f_convert},
    {'d', 8, d_get, d_convert},
    {'\0', 0, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// Buffer management.

/// Sets the item count, growing or shrinking the buffer.  Shrinking never
/// fails (a refused smaller block keeps the larger one).  0, or -1 with
/// MemoryError and the array unchanged.
int array_resize(ArrayObject* a, int64_t newcount) {
  int size = a->descriptor->itemsize;
  // The order of the tests matters: once newcount is known to fit 32 bits, newcount * size is at
  // most about 2^34 and cannot overflow the 64-bit product.
  if (newcount < 0 || newcount > INT32_MAX || newcount * size > MAX_STRING_SIZE) {
    error_no_memory();
    return -1;
  }
  // An empty array must have a null buffer, so this case frees it instead of asking for a one-byte
  // block.
  if (newcount == 0) {
    mem_free(a->items);
    a->items = nullptr;
    a->count = 0;
    return 0;
  }
  // The extra byte is the spare one the invariant promises: three doubles ask for 25 bytes. Bytes
  // gained by growing are not initialized, so the caller has to fill the new items.
  char* p = static_cast<char*>(mem_realloc(a->items, static_cast<size_t>(newcount * size + 1)));
  if (!p) {
    // The old block is still valid and more than large enough, so lowering the count completes the
    // shrink. array_ass_slice and array_fromfile ignore the result when shrinking and depend on
    // this.
    if (newcount < a->count) {
      a->count = static_cast<int>(newcount);
      return 0;
    }
    error_no_memory();
    return -1;
  }
  a->items = p;
  a->count = static_cast<int>(newcount);
  return 0;
}

/// A new array of n zeroed items.
Ref<> new_array(int64_t n, const ArrayDescr* descr) {
  if (n < 0) {
    error_bad_internal_call();
    return nullptr;
  }
  auto* a = alloc<ArrayObject>(&ArrayType);
  if (!a) return nullptr;
  // All fields are set before the reference takes ownership: if array_resize fails below, dropping
  // r runs array_destroy, which must find a valid null buffer.
  a->count = 0;
  a->items = nullptr;
  a->descriptor = descr;
  Ref<> r = steal(a);
  if (n > 0) {
    if (array_resize(a, n) != 0) return nullptr;
    std::memset(a->items, 0, static_cast<size_t>(n) * descr->itemsize);
  }
  return r;
}

/// Appends raw item bytes (n items).
int append_bytes(ArrayObject* a, const char* p, int64_t n) {
  // Returning early keeps memcpy away from the null buffer of an empty array. For other sizes p
  // must not point into this array's own buffer, because the resize may move it.
  if (n == 0) return 0;
  int old = a->count;
  if (array_resize(a, int64_t(old) + n) != 0) return -1;
  std::memcpy(a->items + int64_t(old) * a->descriptor->itemsize, p,
              static_cast<size_t>(n * a->descriptor->itemsize));
  return 0;
}

/// Inserts v before item i (clamped).
int insert_item(ArrayObject* a, int64_t i, Object* v) {
  char buf[MAX_ITEM_SIZE];
  // Conversion comes first because it may resize this very array; the count is read, and the
  // position clamped, only afterwards.
  if (a->descriptor->convert(v, buf) != 0) return -1;
  int size = a->descriptor->itemsize;
  int old = a->count;
  if (array_resize(a, int64_t(old) + 1) != 0) return -1;
  // A negative position means the front and is not counted from the end: with 3 items, -1 inserts
  // at 0 and 10 inserts at 3.
  if (i < 0) i = 0;
  if (i > old) i = old;
  // Opens a gap of one item. With 4-byte items, old = 3 and i = 1, the 8 bytes at offset 4 move to
  // offset 8; the ranges overlap, hence memmove.
  std::memmove(a->items + (i + 1) * size, a->items + i * size,
               static_cast<size_t>((old - i) * size));
  std::memcpy(a->items + i * size, buf, static_cast<size_t>(size));
  return 0;
}

// ---------------------------------------------------------------------------
// Type slots.

void array_destroy(Object* o) {
  // The buffer is a separate block, so it has to go before the object that holds the only pointer
  // to it.
  mem_free(as_array(o)->items);
  free_object(o);
}

// Counts items; the byte length is this times itemsize.
int array_length(Object* o) { return as_array(o)->count; }

// Builds a fresh object from the item's bytes, so later changes to the array do not show in it.
// Negative indices are refused here.
Ref<> array_item(Object* o, int i) {
  ArrayObject* a = as_array(o);
  if (i < 0 || i >= a->count) {
    error_set_text(IndexError, "array index out of range");
    return nullptr;
  }
  return a->descriptor->get(a->items + int64_t(i) * a->descriptor->itemsize);
}

// Bounds are clamped, never refused. With 5 items, 3:9 becomes 3:5 and 4:2 becomes the empty slice
// 4:4.
Ref<> array_slice(Object* o, int ilow, int ihigh) {
  ArrayObject* a = as_array(o);
  if (ilow < 0) ilow = 0;
  if (ilow > a->count) ilow = a->count;
  // Done after ilow is within 0..count, so the result always satisfies ilow <= ihigh <= count.
  if (ihigh < ilow) ihigh = ilow;
  if (ihigh > a->count) ihigh = a->count;
  Ref<> r = new_array(ihigh - ilow, a->descriptor);
  if (!r) return nullptr;
  // An empty slice may come from an array whose buffer is null, so nothing is copied.
  if (ihigh > ilow)
    std::memcpy(as_array(r)->items, a->items + int64_t(ilow) * a->descriptor->itemsize,
                static_cast<size_t>(int64_t(ihigh - ilow) * a->descriptor->itemsize));
  return r;
}

// Requires two arrays of the same type code and leaves both unchanged; the result is a new array.
Ref<> array_concat(Object* v, Object* w) {
  ArrayObject* a = as_array(v);
  if (!is_array(w) || as_array(w)->descriptor != a->descriptor) {
    error_bad_argument();
    return nullptr;
  }
  ArrayObject* b = as_array(w);
  int64_t n = int64_t(a->count) + b->count;
  if (n > INT32_MAX) return error_no_memory();
  // Created empty and then resized, which skips the zero fill new_array would do on bytes that are
  // overwritten at once.
  Ref<> r = new_array(0, a->descriptor);
  if (!r) return nullptr;
  if (array_resize(as_array(r), n) != 0) return nullptr;
  int size = a->descriptor->itemsize;
  char* p = as_array(r)->items;
  // Either operand can be empty and have a null buffer, so each copy is made only when there is
  // something to copy.
  if (a->count) std::memcpy(p, a->items, static_cast<size_t>(int64_t(a->count) * size));
  if (b->count)
    std::memcpy(p + int64_t(a->count) * size, b->items, static_cast<size_t>(int64_t(b->count) * size));
  return r;
}

// A negative repeat count gives an empty array, just as zero does.
Ref<> array_repeat(Object* o, int n) {
  ArrayObject* a = as_array(o);
  if (n < 0) n = 0;
  // The product of two ints can need more than 32 bits, so it is formed in 64 and checked before
  // any allocation.
  int64_t total = int64_t(a->count) * n;
  if (total > INT32_MAX) return error_no_memory();
  Ref<> r = new_array(0, a->descriptor);
  if (!r) return nullptr;
  // Leaves before the copy loop, which would otherwise use null buffers when the array is empty.
  if (total == 0) return r;
  if (array_resize(as_array(r), total) != 0) return nullptr;
  size_t chunk = static_cast<size_t>(int64_t(a->count) * a->descriptor->itemsize);
  char* p = as_array(r)->items;
  for (int i = 0; i < n; ++i) std::memcpy(p + chunk * i, a->items, chunk);
  return r;
}

// Replaces items ilow..ihigh-1 with the items of v; a null v deletes them. The two lengths may
// differ, in which case the tail after ihigh moves.
int array_ass_slice(Object* o, int ilow, int ihigh, Object* v) {
  ArrayObject* a = as_array(o);
  int n = 0;
  if (v) {
    if (!is_array(v) || as_array(v)->descriptor != a->descriptor) {
      error_bad_argument();
      return -1;
    }
    // Moving the tail or reallocating would disturb the source while it is being read. The
    // recursion goes one level deep, since the copy is a different object.
    if (v == o) {
      // Assigning an array into its own slice: work from a copy.
      Ref<> copy = array_slice(v, 0, as_array(v)->count);
      if (!copy) return -1;
      return array_ass_slice(o, ilow, ihigh, copy);
    }
    n = as_array(v)->count;
  }
  if (ilow < 0) ilow = 0;
  if (ilow > a->count) ilow = a->count;
  if (ihigh < ilow) ihigh = ilow;
  if (ihigh > a->count) ihigh = a->count;
  int size = a->descriptor->itemsize;
  int64_t old = a->count;
  // Change in length. Replacing 1:3 of a 5-item array with 4 items gives d = 2: the array grows to
  // 7, the tail moves from 3 to 5, and the new items fill 1 to 4.
  int64_t d = int64_t(n) - (ihigh - ilow);
  if (d < 0) {
    // The tail moves down before the resize, because shrinking first could discard the bytes being
    // moved.
    std::memmove(a->items + (ihigh + d) * size, a->items + int64_t(ihigh) * size,
                 static_cast<size_t>((old - ihigh) * size));
    array_resize(a, old + d);  // shrinking: cannot fail
  } else if (d > 0) {
    // Growing comes before the move, since the tail needs the new room. On failure nothing has
    // been altered yet.
    if (array_resize(a, old + d) != 0) return -1;
    std::memmove(a->items + (ihigh + d) * size, a->items + int64_t(ihigh) * size,
                 static_cast<size_t>((old - ihigh) * size));
  }
  if (n > 0)
    std::memcpy(a->items + int64_t(ilow) * size, as_array(v)->items,
                static_cast<size_t>(int64_t(n) * size));
  return 0;
}

// Stores one item, or deletes it when v is null. The index is checked before the conversion, so a
// bad index fails without running user code.
int array_ass_item(Object* o, int i, Object* v) {
  ArrayObject* a = as_array(o);
  if (i < 0 || i >= a->count) {
    error_set_text(IndexError, "array assignment index out of range");
    return -1;
  }
  if (!v) return array_ass_slice(o, i, i + 1, nullptr);
  char buf[MAX_ITEM_SIZE];
  if (a->descriptor->convert(v, buf) != 0) return -1;
  if (i >= a->count) {  // the conversion ran code that shrank the array
    error_set_text(IndexError, "array assignment index out of range");
    return -1;
  }
  // The address is computed from a->items only now, because the conversion may have moved the
  // buffer.
  std::memcpy(a->items + int64_t(i) * a->descriptor->itemsize, buf,
              static_cast<size_t>(a->descriptor->itemsize));
  return 0;
}

// Compares item by item as objects; the first difference decides. If one array is a prefix of the
// other, the shorter sorts first: [1, 2] against [1, 2, 3] gives -1.
int array_compare(Object* v, Object* w) {
  ArrayObject* a = as_array(v);
  ArrayObject* b = as_array(w);
  for (int i = 0; i < a->count && i < b->count; ++i) {
    Ref<> x = array_item(v, i);
    Ref<> y = array_item(w, i);
    // This slot has no way to report an error, so a failed item ends the loop and the lengths
    // decide the result.
    if (!x || !y) {
      error_clear();
      break;
    }
    int c = compare_objects(x, y);
    if (c != 0) return c;
  }
  return a->count - b->count;
}

/// The representation text, built into a string.
Ref<> array_repr(Object* o) {
  ArrayObject* a = as_array(o);
  char head[32];
  char code = a->descriptor->code;
  // With no items the initializer is left out, giving for example array('i').
  if (a->count == 0) {
    std::snprintf(head, sizeof head, "array('%c')", code);
    return make_string_from_text(head);
  }
  TextBuf buf;
  // Characters are shown as one string, as in array('c', 'abc'), where other codes show a list, as
  // in array('i', [1, 2]). Both forms suit the arguments array_new takes.
  if (code == 'c') {
    std::snprintf(head, sizeof head, "array('%c', ", code);
    buf.add(head);
    Ref<> s = make_string(a->items, a->count);
    if (!s || !buf.add_repr(s)) return nullptr;
    buf.add(")");
  } else {
    std::snprintf(head, sizeof head, "array('%c', [", code);
    buf.add(head);
    for (int i = 0; i < a->count; ++i) {
      if (i > 0) buf.add(", ");
      Ref<> item = array_item(o, i);
      if (!item || !buf.add_repr(item)) return nullptr;
    }
    buf.add("])");
  }
  return buf.finish();
}

// The whole text is built before anything is written, so a failing repr leaves the stream
// untouched.
int array_print(Object* o, FILE* fp, int) {
  Ref<> r = array_repr(o);
  if (!r) return -1;
  std::fwrite(str_chars(r), 1, static_cast<size_t>(str_size(r)), fp);
  return 0;
}

// ---------------------------------------------------------------------------
// Methods (old-style arguments: null, one object, or a tuple).

Ref<> array_append(Object* self, Object* args) {
  Object* v;
  if (!getargs(args, "O", &v)) return nullptr;
  // The position is the count before conversion; if converting v shrinks the array, insert_item
  // clamps it to the new end.
  if (insert_item(as_array(self), as_array(self)->count, v) != 0) return nullptr;
  return new_none();
}

// Reverses the bytes within each item in place; the order of the items stays. Applying it twice
// restores the array.
Ref<> array_byteswap(Object* self, Object*) {
  ArrayObject* a = as_array(self);
  int size = a->descriptor->itemsize;
  char* p = a->items;
  switch (size) {
    case 1:
      break;
    case 2: case 4: case 8:
      for (int i = 0; i < a->count; ++i, p += size)
        for (int j = 0; j < size / 2; ++j) {
          // Swaps outward pairs toward the middle: for 4-byte items, bytes 0 and 3, then 1 and 2.
          char t = p[j];
          p[j] = p[size - 1 - j];
          p[size - 1 - j] = t;
        }
      break;
    default:
      error_set_text(RuntimeError, "don't know how to byteswap this array type");
      return nullptr;
  }
  return new_none();
}

// Grows the array by n items and reads straight into the new space. A zero or negative n reads
// nothing and succeeds.
Ref<> array_fromfile(Object* self, Object* args) {
  ArrayObject* a = as_array(self);
  Object* f;
  int n;
  if (!getargs(args, "(Oi)", &f, &n)) return nullptr;
  FILE* fp = file_stream(f);
  if (!fp) {
    error_set_text(TypeError, "arg1 must be open file");
    return nullptr;
  }
  if (n > 0) {
    int size = a->descriptor->itemsize;
    int64_t old = a->count;
    if (array_resize(a, old + n) != 0) return nullptr;
    size_t got = std::fread(a->items + old * size, static_cast<size_t>(size),
                            static_cast<size_t>(n), fp);
    // On a short read the array is cut back to the whole items that arrived, so no uninitialized
    // ones remain. Asking for 10 and getting 4 keeps those 4 and still raises EOFError.
    if (got < static_cast<size_t>(n)) {
      array_resize(a, old + static_cast<int64_t>(got));
      error_set_text(EOFError, "not enough items in file");
      return nullptr;
    }
  }
  return new_none();
}

Ref<> array_tofile(Object* self, Object* args) {
  ArrayObject* a = as_array(self);
  Object* f;
  if (!getargs(args, "O", &f)) return nullptr;
  FILE* fp = file_stream(f);
  if (!fp) {
    error_set_text(TypeError, "arg must be open file");
    return nullptr;
  }
  // An empty array has no buffer to hand to fwrite, so it writes nothing and succeeds.
  if (a->count > 0) {
    size_t size = static_cast<size_t>(a->descriptor->itemsize);
    if (std::fwrite(a->items, size, static_cast<size_t>(a->count), fp) !=
        static_cast<size_t>(a->count)) {
      // errno is turned into the exception before clearerr resets the stream's error flag, so that
      // later use of the file starts without it.
      error_from_errno(IOError);
      std::clearerr(fp);
      return nullptr;
    }
  }
  return new_none();
}

// All or nothing: items reach the array only after every conversion has succeeded.
Ref<> array_fromlist(Object* self, Object* args) {
  ArrayObject* a = as_array(self);
  Object* list;
  if (!getargs(args, "O", &list)) return nullptr;
  if (!is_list(list)) {
    error_set_text(TypeError, "arg must be list");
    return nullptr;
  }
  // Convert everything into a private buffer first: conversions may run
  // user code that changes the array or the list.
  int size = a->descriptor->itemsize;
  int64_t n = list_len(list);
  if (n == 0) return new_none();
  char* buf = static_cast<char*>(mem_alloc(static_cast<size_t>(n * size)));
  if (!buf) return error_no_memory();
  int64_t done = 0;
  // The list length is read again each turn because a conversion may shorten the list; the items
  // converted up to then are still appended.
  for (; done < n && done < list_len(list); ++done) {
    // Holds its own reference, as the conversion could remove the item from the list and otherwise
    // leave it destroyed while in use.
    Ref<> item = newref(list_item(list, static_cast<int>(done)));
    if (a->descriptor->convert(item, buf + done * size) != 0) {
      mem_free(buf);
      return nullptr;
    }
  }
  int r = append_bytes(a, buf, done);
  mem_free(buf);
  if (r != 0) return nullptr;
  return new_none();
}

Ref<> array_fromstring(Object* self, Object* args) {
  ArrayObject* a = as_array(self);
  const char* s;
  int len;
  if (!getargs(args, "s#", &s, &len)) return nullptr;
  int size = a->descriptor->itemsize;
  // Only whole items are accepted: 7 bytes for a 2-byte code are an error, and the array stays
  // unchanged.
  if (len % size != 0) {
    error_set_text(ValueError, "string length not a multiple of item size");
    return nullptr;
  }
  if (append_bytes(a, s, len / size) != 0) return nullptr;
  return new_none();
}

Ref<> array_insert(Object* self, Object* args) {
  int i;
  Object* v;
  if (!getargs(args, "(iO)", &i, &v)) return nullptr;
  if (insert_item(as_array(self), i, v) != 0) return nullptr;
  return new_none();
}

// Swaps items from both ends until the pointers meet; with an odd count the middle item stays
// where it is.
Ref<> array_reverse(Object* self, Object* args) {
  if (args) {
    error_bad_argument();
    return nullptr;
  }
  ArrayObject* a = as_array(self);
  int size = a->descriptor->itemsize;
  char tmp[MAX_ITEM_SIZE];
  if (a->count > 1) {
    char* p = a->items;
    char* q = a->items + int64_t(a->count - 1) * size;
    for (; p < q; p += size, q -= size) {
      std::memcpy(tmp, p, size);
      std::memcpy(p, q, size);
      std::memcpy(q, tmp, size);
    }
  }
  return new_none();
}

Ref<> array_tolist(Object* self, Object*) {
  ArrayObject* a = as_array(self);
  Ref<> list = make_list(a->count);
  if (!list) return nullptr;
  for (int i = 0; i < a->count; ++i) {
    Ref<> v = array_item(self, i);
    if (!v) return nullptr;
    // The reference passes to the list slot, so the local must give it up.
    list_item(list, i) = v.release();
  }
  return list;
}

Ref<> array_tostring(Object* self, Object* args) {
  if (!getargs(args, "")) return nullptr;
  ArrayObject* a = as_array(self);
  return make_string(a->items, int64_t(a->count) * a->descriptor->itemsize);
}

// "read" and "write" are second names for "fromfile" and "tofile".
const MethodEntry array_methods[] = {
    {"append", array_append, 0, nullptr},
    {"byteswap", array_byteswap, 0, nullptr},
    {"fromfile", array_fromfile, 0, nullptr},
    {"fromlist", array_fromlist, 0, nullptr},
    {"fromstring", array_fromstring, 0, nullptr},
    {"insert", array_insert, 0, nullptr},
    {"read", array_fromfile, 0, nullptr},
    {"reverse", array_reverse, 0, nullptr},
    {"tofile", array_tofile, 0, nullptr},
    {"tolist", array_tolist, 0, nullptr},
    {"tostring", array_tostring, 0, nullptr},
    {"write", array_tofile, 0, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The data attributes come from the descriptor and are tried before the method table.
Ref<> array_getattr(Object* o, const char* name) {
  ArrayObject* a = as_array(o);
  if (std::strcmp(name, "typecode") == 0) return make_string(&a->descriptor->code, 1);
  if (std::strcmp(name, "itemsize") == 0) return make_int(a->descriptor->itemsize);
  if (std::strcmp(name, "__members__") == 0) return mkvalue("[ss]", "typecode", "itemsize");
  return find_method(array_methods, o, name);
}

const SequenceOps array_as_sequence = {
    .seq_length = array_length,
    .seq_concat = array_concat,
    .seq_repeat = array_repeat,
    .seq_item = array_item,
    .seq_slice = array_slice,
    .seq_set_item = array_ass_item,
    .seq_set_slice = array_ass_slice,
};

TypeObject ArrayType{{
    .name = "array",
    .basic_size = sizeof(ArrayObject),
    .destroy = array_destroy,
    .print = array_print,
    .get_attr = array_getattr,
    .compare = array_compare,
    .repr = array_repr,
    .sequence = &array_as_sequence,
}};

// ---------------------------------------------------------------------------
// The module.

Ref<> array_new(Object*, Object* args) {
  char code;
  Object* initial = nullptr;
  // Tries a lone type code first, then a code with an initializer. The first failure has to be
  // cleared so that its error does not linger when the second form succeeds.
  if (!getargs(args, "c", &code)) {
    error_clear();
    if (!getargs(args, "(cO)", &code, &initial)) return nullptr;
  }
  if (initial && !is_list(initial) && !is_string(initial)) {
    error_set_text(TypeError, "array initializer must be list or string");
    return nullptr;
  }
  for (const ArrayDescr* d = descriptors; d->code; ++d) {
    if (d->code != code) continue;
    Ref<> a = new_array(0, d);
    if (!a) return nullptr;
    if (initial && is_list(initial)) {
      // With old-style arguments a single argument is passed bare, so the initializer itself can
      // serve as the method's args. The string case below works the same way.
      Ref<> r = array_fromlist(a, initial);
      if (!r) return nullptr;
    } else if (initial) {
      Ref<> r = array_fromstring(a, initial);
      if (!r) return nullptr;
    }
    return a;
  }
  error_set_text(ValueError, "bad typecode (must be c, b, h, l, f or d)");
  return nullptr;
}

const MethodEntry array_module_methods[] = {
    {"array", array_new, 0, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void init_array() {
  Object* m = init_module("array", array_module_methods, nullptr, nullptr, API_VERSION);
  if (!m || error_current()) fatal_error("can't initialize module array");
}

}  // namespace quelm
