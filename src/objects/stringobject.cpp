// Strings: immutable byte sequences of type "string".
//
// A string is allocated in one piece: header, cached hash, `size` bytes and
// a terminating NUL, so native code may treat the characters as C text when
// the string holds no NUL.  The hash is -1 until first computed.  The empty
// string and the 256 one-character strings are shared; the tables keep one
// reference to each for the rest of the run.
//
// Sizes are computed in 64 bits and checked against MAX_STRING_SIZE before
// anything is allocated, so no length can wrap.
#include "objects/stringobject.h"

#include <cstddef>
#include <cstring>

#include "core/error.h"
#include "core/memory.h"

namespace quelm {

namespace {

// Offset of the characters: the fixed part of a string is this plus the NUL.
// (offsetof on a derived struct is supported by every compiler we build with.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
constexpr size_t CHARS_OFFSET = offsetof(StringObject, chars);
#pragma GCC diagnostic pop

StringObject* empty_string = nullptr;
StringObject* characters[256];

inline StringObject* as_str(Object* o) { return static_cast<StringObject*>(o); }

// A new, unshared string of n bytes with only the final NUL set.
Ref<> new_string(int64_t n) {
  if (n > MAX_STRING_SIZE) return error_no_memory();
  auto* s = alloc_var<StringObject>(&StringType, n);
  if (!s) return nullptr;
  s->hash = -1;
  s->chars[n] = '\0';
  return steal(s);
}

void string_destroy(Object* o) { free_object(o); }

// The quote a representation uses: a double quote only when the text holds
// a single quote and no double quote.  The search stops at the first NUL.
char choose_quote(Object* o) {
  const char* p = str_chars(o);
  size_t n = std::strlen(p);
  if (n > size_t(str_size(o))) n = size_t(str_size(o));
  if (std::memchr(p, '\'', n) && !std::memchr(p, '"', n)) return '"';
  return '\'';
}

// Bytes the escape of c takes in a representation.
inline int escaped_length(unsigned char c, char quote) {
  if (c == static_cast<unsigned char>(quote) || c == '\\') return 2;
  if (c < 32 || c >= 127) return 4;
  return 1;
}

// Writes the escape of c at p; returns the position after it.
inline char* put_escaped(char* p, unsigned char c, char quote) {
  static const char octal[] = "01234567";
  if (c == static_cast<unsigned char>(quote) || c == '\\') {
    *p++ = '\\';
    *p++ = char(c);
  } else if (c < 32 || c >= 127) {
    *p++ = '\\';
    *p++ = octal[(c >> 6) & 7];
    *p++ = octal[(c >> 3) & 7];
    *p++ = octal[c & 7];
  } else {
    *p++ = char(c);
  }
  return p;
}

int string_print(Object* o, FILE* fp, int flags) {
  const auto* p = reinterpret_cast<const unsigned char*>(str_chars(o));
  int n = str_size(o);
  if (flags & PRINT_RAW) {
    if (n > 0) std::fwrite(p, 1, size_t(n), fp);
    return 0;
  }
  char quote = choose_quote(o);
  std::fputc(quote, fp);
  char buf[4];
  for (int i = 0; i < n; ++i) {
    char* end = put_escaped(buf, p[i], quote);
    std::fwrite(buf, 1, size_t(end - buf), fp);
  }
  std::fputc(quote, fp);
  return 0;
}

// The result is sized exactly in a first pass (in 64 bits), so a string
// whose representation would not fit is refused before allocating.
Ref<> string_repr(Object* o) {
  const auto* p = reinterpret_cast<const unsigned char*>(str_chars(o));
  int n = str_size(o);
  char quote = choose_quote(o);
  int64_t len = 2;
  for (int i = 0; i < n; ++i) len += escaped_length(p[i], quote);
  Ref<> r = new_string(len);
  if (!r) return nullptr;
  char* q = str_chars(r);
  *q++ = quote;
  for (int i = 0; i < n; ++i) q = put_escaped(q, p[i], quote);
  *q++ = quote;
  return r;
}

// When the first bytes differ their difference is the result (any value
// from -255 to 255); otherwise -1, 0 or 1.
int string_compare(Object* v, Object* w) {
  int lv = str_size(v), lw = str_size(w);
  int n = lv < lw ? lv : lw;
  if (n > 0) {
    auto a = static_cast<unsigned char>(str_chars(v)[0]);
    auto b = static_cast<unsigned char>(str_chars(w)[0]);
    if (a != b) return int(a) - int(b);
    int c = std::memcmp(str_chars(v), str_chars(w), size_t(n));
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return lv < lw ? -1 : (lv > lw ? 1 : 0);
}

int32_t string_hash_slot(Object* o) { return string_hash(o); }

int string_length(Object* o) { return str_size(o); }

Ref<> string_concat(Object* v, Object* w) {
  if (!is_string(w)) {
    error_bad_argument();
    return nullptr;
  }
  int lv = str_size(v), lw = str_size(w);
  if (lv == 0) return newref(w);
  if (lw == 0) return newref(v);
  Ref<> r = new_string(int64_t(lv) + lw);
  if (!r) return nullptr;
  std::memcpy(str_chars(r), str_chars(v), size_t(lv));
  std::memcpy(str_chars(r) + lv, str_chars(w), size_t(lw));
  return r;
}

Ref<> string_repeat(Object* s, int n) {
  if (n < 0) n = 0;
  int len = str_size(s);
  int64_t total = int64_t(n) * len;
  if (total == len) return newref(s);
  Ref<> r = new_string(total);  // n = 0 gives a new, unshared empty string
  if (!r) return nullptr;
  char* p = str_chars(r);
  const char* src = str_chars(s);
  if (len == 1) {
    std::memset(p, src[0], size_t(total));
  } else {
    for (int i = 0; i < n; ++i, p += len) std::memcpy(p, src, size_t(len));
  }
  return r;
}

Ref<> string_item(Object* s, int i) {
  if (i < 0 || i >= str_size(s)) {
    error_set_text(IndexError, "string index out of range");
    return nullptr;
  }
  return make_string(str_chars(s) + i, 1);
}

Ref<> string_slice(Object* s, int i, int j) {
  int len = str_size(s);
  if (i < 0) i = 0;
  if (j < 0) j = 0;
  if (j > len) j = len;
  if (i == 0 && j == len) return newref(s);
  if (j < i) j = i;
  return make_string(str_chars(s) + (j > i ? i : 0), int64_t(j) - i);
}

const SequenceOps string_as_sequence = {
    .seq_length = string_length,
    .seq_concat = string_concat,
    .seq_repeat = string_repeat,
    .seq_item = string_item,
    .seq_slice = string_slice,
};

}  // namespace

TypeObject StringType{{
    .name = "string",
    .basic_size = int(CHARS_OFFSET + 1),
    .item_size = 1,
    .destroy = string_destroy,
    .print = string_print,
    .compare = string_compare,
    .repr = string_repr,
    .sequence = &string_as_sequence,
    .hash = string_hash_slot,
}};

Ref<> make_string(const char* p, int64_t n) {
  if (n < 0) {
    error_bad_internal_call();
    return nullptr;
  }
  if (n == 0) {
    if (empty_string) return newref(empty_string);
    Ref<> s = new_string(0);
    if (!s) return nullptr;
    empty_string = as_str(s.get());
    incref(s);
    return s;
  }
  if (n == 1 && p) {
    auto c = static_cast<unsigned char>(*p);
    if (characters[c]) return newref(characters[c]);
    Ref<> s = new_string(1);
    if (!s) return nullptr;
    str_chars(s)[0] = char(c);
    characters[c] = as_str(s.get());
    incref(s);
    return s;
  }
  Ref<> s = new_string(n);
  if (s && p) std::memcpy(str_chars(s), p, size_t(n));
  return s;
}

Ref<> make_string_from_text(const char* text) {
  if (!text) {
    error_bad_internal_call();
    return nullptr;
  }
  return make_string(text, int64_t(std::strlen(text)));
}

int string_size(Object* o) {
  if (!o || !is_string(o)) {
    error_bad_internal_call();
    return -1;
  }
  return str_size(o);
}

char* string_chars(Object* o) {
  if (!o || !is_string(o)) {
    error_bad_internal_call();
    return nullptr;
  }
  return str_chars(o);
}

void string_append(Ref<>* s, Object* w) {
  if (!*s) return;
  if (!w || !is_string(s->get())) {
    s->reset();
    return;
  }
  Ref<> r = string_concat(s->get(), w);
  *s = std::move(r);
}

void string_append_release(Ref<>* s, Ref<> w) { string_append(s, w.get()); }

int string_resize(Ref<>* s, int64_t n) {
  Object* o = s->get();
  if (!o || !is_string(o) || o->refcount != 1 || n < 0) {
    s->reset();
    error_bad_internal_call();
    return -1;
  }
  if (n > MAX_STRING_SIZE) {
    s->reset();
    error_no_memory();
    return -1;
  }
  size_t bytes = CHARS_OFFSET + size_t(n) + 1;
  void* p = mem_realloc(o, bytes);
  if (!p) {
    Object* old = s->release();
    free_object(old);
    error_no_memory();
    return -1;
  }
  auto* r = static_cast<StringObject*>(p);
  r->size = int32_t(n);
  r->hash = -1;
  r->chars[n] = '\0';
  (void)s->release();
  *s = steal(r);
  return 0;
}

int32_t hash_bytes(const char* p, int n) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  uint32_t x = uint32_t(n > 0 ? b[0] : 0) << 7;
  for (int i = 0; i < n; ++i) x = (x * 1000003u) ^ b[i];
  x ^= uint32_t(n);
  auto h = static_cast<int32_t>(x);
  return h == -1 ? -2 : h;
}

// ---------------------------------------------------------------------------
// The intern table: an open-addressing set of strings (power-of-two size,
// linear probing, at most half full) holding one reference to each member.
// Members are never removed.

namespace {

Object** intern_slots = nullptr;
uint32_t intern_mask = 0;  // size - 1; 0 before the first use
uint32_t intern_count = 0;

// The slot holding the string with these bytes, or the empty slot where it
// belongs.
Object** intern_find(const char* p, int32_t n, int32_t hash) {
  uint32_t i = uint32_t(hash) & intern_mask;
  for (;;) {
    Object** slot = &intern_slots[i];
    Object* k = *slot;
    if (!k) return slot;
    if (string_hash(k) == hash && str_size(k) == n &&
        std::memcmp(str_chars(k), p, size_t(n)) == 0)
      return slot;
    i = (i + 1) & intern_mask;
  }
}

// Makes room for one more member; false with MemoryError.
bool intern_reserve() {
  if (intern_mask && (intern_count + 1) * 2 <= intern_mask + 1) return true;
  uint32_t size = intern_mask ? (intern_mask + 1) * 2 : 1024;
  auto* slots = static_cast<Object**>(mem_alloc(size_t(size) * sizeof(Object*)));
  if (!slots) {
    error_no_memory();
    return false;
  }
  std::memset(slots, 0, size_t(size) * sizeof(Object*));
  Object** old = intern_slots;
  uint32_t old_size = intern_mask ? intern_mask + 1 : 0;
  intern_slots = slots;
  intern_mask = size - 1;
  for (uint32_t j = 0; j < old_size; j++)
    if (Object* k = old[j]) *intern_find(str_chars(k), str_size(k), string_hash(k)) = k;
  mem_free(old);
  return true;
}

}  // namespace

Object* intern_string(Object* s) {
  if (!intern_reserve()) return nullptr;
  Object** slot = intern_find(str_chars(s), str_size(s), string_hash(s));
  if (!*slot) {
    incref(s);
    *slot = s;
    intern_count++;
  }
  return *slot;
}

Ref<> make_interned(const char* text) {
  if (!text) {
    error_bad_internal_call();
    return nullptr;
  }
  if (!intern_reserve()) return nullptr;
  int64_t n = int64_t(std::strlen(text));
  if (n > MAX_STRING_SIZE) return error_no_memory();
  Object** slot = intern_find(text, int32_t(n), hash_bytes(text, int(n)));
  if (*slot) return newref(*slot);
  Ref<> s = make_string(text, n);
  if (!s) return nullptr;
  string_hash(s);
  Object* t = intern_string(s);
  if (!t) return nullptr;
  return newref(t);
}

}  // namespace quelm
