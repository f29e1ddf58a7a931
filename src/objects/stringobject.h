// Strings: immutable byte sequences of type "string", always followed by a
// NUL byte.  The hash is cached in the object.  The empty string and every
// one-character string are shared.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/object.h"

namespace quelm {

struct StringObject : VarObject {
  int32_t hash;  // -1 until computed
  char chars[1];
};

extern TypeObject StringType;

/// The longest string that can be made: the whole object (header, hash,
/// bytes and NUL) must stay within 2^31 - 1 bytes.  Longer results raise
/// MemoryError before anything is allocated.
constexpr int64_t MAX_STRING_SIZE = INT32_MAX - 64;

inline bool is_string(Object* o) { return o->type == &StringType; }
/// The characters of an object known to be a string (borrowed).
inline char* str_chars(Object* o) { return static_cast<StringObject*>(o)->chars; }
inline int str_size(Object* o) { return static_cast<StringObject*>(o)->size; }
inline std::string_view str_view(Object* o) {
  return {str_chars(o), static_cast<size_t>(str_size(o))};
}

/// A new string of `n` bytes copied from `p`, or unfilled when `p` is null
/// (such a string must be filled before it is shared).
Ref<> make_string(const char* p, int64_t n);
Ref<> make_string_from_text(const char* text);
inline Ref<> make_string(std::string_view s) {
  return make_string(s.data(), static_cast<int64_t>(s.size()));
}
/// Length of a string; -1 with SystemError for a non-string.
int string_size(Object* o);
/// Characters of a string; null with SystemError for a non-string.
char* string_chars(Object* o);
/// Replaces *s by *s + w; on failure (or w null) *s becomes null.
void string_append(Ref<>* s, Object* w);
/// string_append, then releases w.
void string_append_release(Ref<>* s, Ref<> w);
/// Resizes a string being built (count 1); 0, or -1 with *s null.
int string_resize(Ref<>* s, int64_t n);
/// The string hash of a byte range (never -1).
int32_t hash_bytes(const char* p, int n);
/// The interned string equal to the string `s`: `s` itself when it is the
/// first of its value to be interned.  Borrowed; the intern table keeps one
/// reference to each interned string for the whole run, so names compare by
/// address in dictionary lookups.  Null with MemoryError.
Object* intern_string(Object* s);
/// A new reference to the interned string holding `text`, or null.
Ref<> make_interned(const char* text);
/// The hash of a string object, computed once and cached.
inline int32_t string_hash(Object* o) {
  auto* s = static_cast<StringObject*>(o);
  if (s->hash != -1) return s->hash;
  return s->hash = hash_bytes(s->chars, s->size);
}

}  // namespace quelm
