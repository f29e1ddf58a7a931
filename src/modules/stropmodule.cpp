// The built-in module "strop": string operations on byte strings that may
// hold null bytes.
//
// Functions registered with flag 0 receive their arguments the old way (one
// argument as itself, several as a tuple); the others get a tuple.  Case and
// strip functions give back the argument object itself when nothing
// changes.  Character classes are those of the C locale: white space is
// bytes 9-13 and 32, letters are ASCII only.
#include "modules/stropmodule.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/error.h"
#include "core/modsupport.h"
#include "objects/floatobject.h"
#include "objects/intobject.h"
#include "objects/listobject.h"
#include "objects/longobject.h"
#include "objects/moduleobject.h"
#include "objects/dictobject.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"
#include "runtime/run.h"

namespace quelm {

namespace {

// Parses call arguments into pointers and lengths, scans the bytes, and builds a new string, list
// or number from what it finds. Public functions that differ only in a detail pass through one
// shared worker, with flags or an enum choosing the variant. The byte predicates defined first
// decide what counts as white space or a letter throughout, and module set-up runs the same
// predicates to build the published class strings, so the two agree. Failures travel upward as a
// null reference with the error already set. Nothing is kept between calls, and the number
// parsers, unlike the other scans, run to a terminating null byte instead of a length.
inline bool is_white(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }
inline bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
inline bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
// Bytes outside A-Z come back unchanged, which lets do_case detect a change by comparing input and
// output.
inline unsigned char to_lower(unsigned char c) { return is_upper(c) ? c - 'A' + 'a' : c; }
inline unsigned char to_upper(unsigned char c) { return is_lower(c) ? c - 'a' + 'A' : c; }

/// Appends s[i..j) to the list; false with an error set.
bool append_piece(Object* list, const char* s, int64_t i, int64_t j) {
  // The piece is a copy, and the local reference is dropped on return whether or not the append
  // succeeds.
  Ref<> piece = make_string(s + i, j - i);
  if (!piece) return false;
  return list_append(list, piece) == 0;
}

// Splits on runs of white space, so adjacent blanks produce no empty pieces and an empty text
// gives an empty list. A maxsplit of 0 means no limit. With "a b c" and maxsplit 1 the result is
// "a" and " b c"; a negative maxsplit also stops after the first word.
Ref<> split_whitespace(const char* s, int len, int maxsplit) {
  Ref<> list = make_list(0);
  if (!list) return nullptr;
  int64_t i = 0;
  int count = 0;
  while (i < len) {
    while (i < len && is_white(static_cast<unsigned char>(s[i]))) ++i;
    int64_t j = i;
    while (i < len && !is_white(static_cast<unsigned char>(s[i]))) ++i;
    // The word is empty only when the white space ran to the end of the text. Stopping here keeps
    // an empty piece out of the list, so " a " gives just "a".
    if (j >= i) break;
    if (!append_piece(list, s, j, i)) return nullptr;
    ++count;
    if (maxsplit != 0 && (maxsplit < 0 || count >= maxsplit)) {
      // The rest after the word, leading white space included.
      if (!append_piece(list, s, i, len)) return nullptr;
      break;
    }
  }
  return list;
}

// Without a separator this defers to split_whitespace. With one, each match closes a piece, so
// "a,,b" split on "," gives "a", "" and "b".
Ref<> strop_splitfields(Object*, Object* args) {
  const char* s;
  int len;
  const char* sep = nullptr;
  int nsep = 0;
  int maxsplit = 0;
  if (!getargs_tuple(args, "s#|z#i", &s, &len, &sep, &nsep, &maxsplit)) return nullptr;
  if (!sep) return split_whitespace(s, len, maxsplit);
  // Must come before the loop, which reads sep[0] and would make no progress on an empty match.
  if (nsep == 0) {
    error_set_text(ValueError, "empty separator");
    return nullptr;
  }
  Ref<> list = make_list(0);
  if (!list) return nullptr;
  // j marks the start of the current piece and i the position being tested. They are 64-bit so
  // that i + nsep cannot overflow near the top of the int range.
  int64_t i = 0, j = 0;
  int count = 0;
  while (i + nsep <= len) {
    // The first-byte test avoids a memcmp call at most positions that cannot match; the loop
    // condition guarantees that nsep bytes are available.
    if (s[i] == sep[0] && std::memcmp(s + i, sep, static_cast<size_t>(nsep)) == 0) {
      if (!append_piece(list, s, j, i)) return nullptr;
      // Moving both past the separator means matches never overlap: "aaa" split on "aa" gives ""
      // and "a".
      i = j = i + nsep;
      ++count;
      if (maxsplit != 0 && (maxsplit < 0 || count >= maxsplit)) break;
    } else {
      ++i;
    }
  }
  // The remainder is appended even when empty, so n splits give n + 1 pieces and an empty text
  // gives one empty piece.
  if (!append_piece(list, s, j, len)) return nullptr;
  return list;
}

// Works in two passes: the first checks every item's type and sums the lengths, the second copies
// into a string allocated at exactly that size.
Ref<> strop_joinfields(Object*, Object* args) {
  Object* seq;
  const char* sep = " ";
  int nsep = 1;
  if (!getargs_tuple(args, "O|s#", &seq, &sep, &nsep)) return nullptr;
  bool list = is_list(seq);
  if (!list && !is_tuple(seq)) {
    error_set_text(TypeError, "first argument must be list/tuple");
    return nullptr;
  }
  int n = list ? list_len(seq) : tuple_len(seq);
  auto item = [&](int i) { return list ? list_item(seq, i) : tuple_item(seq, i); };
  int64_t total = 0;
  for (int i = 0; i < n; ++i) {
    Object* it = item(i);
    if (!is_string(it)) {
      error_set_text(TypeError, "first argument must be list/tuple of strings");
      return nullptr;
    }
    total += str_size(it);
    // Separators go between items only, so it is counted from the second item on, matching the
    // copy loop below.
    if (i > 0) total += nsep;
    // Testing after each item keeps the 64-bit sum far from overflow and refuses a result longer
    // than an int can describe.
    if (total > 0x7fffffff) return error_no_memory();
  }
  // A single item is returned as the same object, without copying; the loop above has already
  // established that it is a string.
  if (n == 1) return newref(item(0));
  if (n == 0) return make_string("", 0);
  Ref<> res = make_string(nullptr, total);
  if (!res) return nullptr;
  char* p = str_chars(res);
  int64_t written = 0;
  for (int i = 0; i < n; ++i) {
    // A list item store by user code can't happen here: nothing runs.
    Object* it = item(i);
    if (i > 0) {
      std::memcpy(p + written, sep, static_cast<size_t>(nsep));
      written += nsep;
    }
    std::memcpy(p + written, str_chars(it), static_cast<size_t>(str_size(it)));
    written += str_size(it);
  }
  if (written != total) {
    error_set_text(SystemError, "strop.joinfields: assertion failed");
    return nullptr;
  }
  return res;
}

/// Parses (s, sub[, start]) for find and rfind; start adjusted.
bool find_args(Object* args, const char** s, int* len, const char** sub, int* nsub, int* start) {
  *start = 0;
  // The longer form is tried first and its error discarded, so when both forms fail the caller
  // sees the error from the two-argument form.
  if (!getargs(args, "(s#s#i)", s, len, sub, nsub, start)) {
    error_clear();
    if (!getargs(args, "(s#s#)", s, len, sub, nsub)) return false;
  }
  // A negative start counts from the end and is clamped at 0: for length 5, -2 becomes 3, while -9
  // becomes -4 and then 0.
  if (*start < 0) {
    *start += *len;
    if (*start < 0) *start = 0;
  }
  return true;
}

Ref<> strop_find(Object*, Object* args) {
  const char *s, *sub;
  int len, n, i;
  if (!find_args(args, &s, &len, &sub, &n, &i)) return nullptr;
  if (n == 0) return make_int(i);
  // The last position where the substring still fits. It is negative when the substring is longer
  // than the text, so the loop is skipped and -1 is returned.
  int64_t last = int64_t(len) - n;
  for (int64_t k = i; k <= last; ++k)
    if (s[k] == sub[0] && std::memcmp(s + k, sub, static_cast<size_t>(n)) == 0)
      return make_int(static_cast<int32_t>(k));
  return make_int(-1);
}

Ref<> strop_rfind(Object*, Object* args) {
  const char *s, *sub;
  int len, n, i;
  if (!find_args(args, &s, &len, &sub, &n, &i)) return nullptr;
  if (n == 0) return make_int(len);
  // Walks down from the last fitting position, with start as the lowest match position allowed.
  // For "abcabc" and "bc" it begins at 4 and matches there. k must be signed, because it reaches
  // -1 when start is 0 and nothing matches.
  for (int64_t k = int64_t(len) - n; k >= i; --k)
    if (s[k] == sub[0] && std::memcmp(s + k, sub, static_cast<size_t>(n)) == 0)
      return make_int(static_cast<int32_t>(k));
  return make_int(-1);
}

/// Strips white space: `left`/`right` choose the ends.
Ref<> do_strip(Object* args, bool left, bool right) {
  const char* s;
  int len;
  if (!getargs(args, "s#", &s, &len)) return nullptr;
  int i = 0, j = len;
  if (left)
    while (i < j && is_white(static_cast<unsigned char>(s[i]))) ++i;
  if (right)
    while (j > i && is_white(static_cast<unsigned char>(s[j - 1]))) --j;
  if (i == 0 && j == len) return newref(args);
  return make_string(s + i, j - i);
}

Ref<> strop_strip(Object*, Object* args) { return do_strip(args, true, true); }
Ref<> strop_lstrip(Object*, Object* args) { return do_strip(args, true, false); }
Ref<> strop_rstrip(Object*, Object* args) { return do_strip(args, false, true); }

enum class CaseOp { Lower, Upper, Swap, Capitalize };

// Maps every byte into a new string of equal length while noting whether any differed. If none
// did, that string is dropped and the argument itself returned.
Ref<> do_case(Object* args, CaseOp op) {
  const char* s;
  int len;
  if (!getargs(args, "s#", &s, &len)) return nullptr;
  Ref<> res = make_string(nullptr, len);
  if (!res) return nullptr;
  char* out = str_chars(res);
  bool changed = false;
  for (int i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    unsigned char d = c;
    switch (op) {
      case CaseOp::Lower: d = to_lower(c); break;
      case CaseOp::Upper: d = to_upper(c); break;
      case CaseOp::Swap: d = is_upper(c) ? to_lower(c) : to_upper(c); break;
      // Only byte 0 is raised and all later letters are lowered, whatever words follow: "hELLO
      // wORLD" becomes "Hello world".
      case CaseOp::Capitalize: d = i == 0 ? to_upper(c) : to_lower(c); break;
    }
    if (d != c) changed = true;
    out[i] = static_cast<char>(d);
  }
  if (!changed) return newref(args);
  return res;
}

Ref<> strop_lower(Object*, Object* args) { return do_case(args, CaseOp::Lower); }
Ref<> strop_upper(Object*, Object* args) { return do_case(args, CaseOp::Upper); }
Ref<> strop_swapcase(Object*, Object* args) { return do_case(args, CaseOp::Swap); }
Ref<> strop_capitalize(Object*, Object* args) { return do_case(args, CaseOp::Capitalize); }

/// Parses "s" or "(si)" for atoi and atol.
bool text_and_base(Object* args, const char** s, int* base) {
  *base = 10;
  // The bare string is tried first; its error must be cleared before the pair form is attempted,
  // or it would linger after a successful second parse.
  if (!getargs(args, "s", s)) {
    error_clear();
    if (!getargs(args, "(si)", s, base)) return false;
  }
  return true;
}

const char* skip_white(const char* p) {
  while (is_white(static_cast<unsigned char>(*p))) ++p;
  return p;
}

Ref<> strop_atoi(Object*, Object* args) {
  const char* s;
  int base;
  if (!text_and_base(args, &s, &base)) return nullptr;
  // Accepts 0 and 2 to 36; 1 and negative bases are refused.
  if ((base != 0 && base < 2) || base > 36) {
    error_set_text(ValueError, "invalid base for atoi()");
    return nullptr;
  }
  s = skip_white(s);
  if (*s == '\0') {
    error_set_text(ValueError, "empty string for atoi()");
    return nullptr;
  }
  // Cleared so that a stale value from earlier work is not taken for a range error.
  errno = 0;
  const char* end;
  int32_t x;
  // With base 0, a literal starting with '0' is parsed as unsigned and then cast, so a value of
  // 4294967295 comes out as -1. A leading sign takes the signed path instead.
  if (base == 0 && s[0] == '0')
    x = static_cast<int32_t>(string_to_unsigned(s, &end, base));
  else
    x = string_to_signed(s, &end, base);
  // Saved at once, before later calls can alter errno. Trailing garbage is reported ahead of an
  // oversized value.
  int saved = errno;
  end = skip_white(end);
  if (*end != '\0') return error_format(ValueError, "invalid literal for atoi(): %.200s", s);
  if (saved != 0) return error_format(ValueError, "atoi() literal too large: %.200s", s);
  return make_int(x);
}

Ref<> strop_atol(Object*, Object* args) {
  const char* s;
  int base;
  if (!text_and_base(args, &s, &base)) return nullptr;
  if ((base != 0 && base < 2) || base > 36) {
    error_set_text(ValueError, "invalid base for atol()");
    return nullptr;
  }
  s = skip_white(s);
  if (*s == '\0') {
    error_set_text(ValueError, "empty string for atol()");
    return nullptr;
  }
  const char* end = s;
  Ref<> x = text_to_long(s, &end, base);
  if (!x) return nullptr;
  // The suffix is accepted only with base 0, so "10L" is valid there but invalid in base 10. In
  // bases above 21, L is itself a digit.
  if (base == 0 && (*end == 'l' || *end == 'L')) ++end;
  end = skip_white(end);
  if (*end != '\0') return error_format(ValueError, "invalid literal for atol(): %.200s", s);
  return x;
}

Ref<> strop_atof(Object*, Object* args) {
  const char* s;
  if (!getargs(args, "s", &s)) return nullptr;
  s = skip_white(s);
  if (*s == '\0') {
    error_set_text(ValueError, "empty string for atof()");
    return nullptr;
  }
  errno = 0;
  const char* end;
  double x = text_to_double(s, &end);
  int saved = errno;
  // Trailing white space is allowed; anything else left over makes the literal invalid.
  end = skip_white(end);
  if (*end != '\0') return error_format(ValueError, "invalid literal for atof(): %.200s", s);
  if (saved != 0) return error_format(ValueError, "atof() literal too large: %.200s", s);
  return make_float(x);
}

Ref<> strop_maketrans(Object*, Object* args) {
  char table[256];
  for (int i = 0; i < 256; ++i) table[i] = static_cast<char>(i);
  // With no arguments the identity table is returned as it stands.
  if (args && !(is_tuple(args) && tuple_len(args) == 0)) {
    const char *from, *to;
    int nfrom, nto;
    if (!getargs_tuple(args, "s#s#", &from, &nfrom, &to, &nto)) return nullptr;
    if (nfrom != nto) {
      error_set_text(ValueError, "maketrans arguments must have same length");
      return nullptr;
    }
    // Later pairs overwrite earlier ones: from "aa" to "xy" maps 'a' to 'y'. The unsigned cast
    // keeps bytes above 127 from becoming negative indexes.
    for (int i = 0; i < nfrom; ++i) table[static_cast<unsigned char>(from[i])] = to[i];
  }
  return make_string(table, 256);
}

Ref<> strop_translate(Object*, Object* args) {
  const char *s, *table;
  int len, ntable;
  const char* del = nullptr;
  int ndel = 0;
  if (!getargs_tuple(args, "s#s#|s#", &s, &len, &table, &ntable, &del, &ndel)) return nullptr;
  // The length check is what allows table[c] below to be indexed by any byte value.
  if (ntable != 256) {
    error_set_text(ValueError, "translation table must be 256 characters long");
    return nullptr;
  }
  bool drop[256] = {};
  for (int i = 0; i < ndel; ++i) drop[static_cast<unsigned char>(del[i])] = true;
  Ref<> res = make_string(nullptr, len);
  if (!res) return nullptr;
  char* out = str_chars(res);
  int64_t k = 0;
  for (int i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Deletion looks at the original byte, before translation. With 'a' mapped to 'o' and "n"
    // deleted, "banana" becomes "booo".
    if (ndel > 0 && drop[c]) continue;
    out[k++] = table[c];
  }
  // The string was allocated for the full input, so it is cut to the k bytes written if any were
  // deleted.
  if (k != len && string_resize(&res, k) != 0) return nullptr;
  return res;
}

// The flag must match the parser each function uses: those calling getargs_tuple need
// ARGS_AS_TUPLE, while the strip and case functions rely on flag 0, because they may return args
// itself as the result.
const MethodEntry strop_methods[] = {
    {"atof", strop_atof, 0, nullptr},
    {"atoi", strop_atoi, 0, nullptr},
    {"atol", strop_atol, 0, nullptr},
    {"capitalize", strop_capitalize, 0, nullptr},
    {"find", strop_find, 0, nullptr},
    {"join", strop_joinfields, ARGS_AS_TUPLE, nullptr},
    {"joinfields", strop_joinfields, ARGS_AS_TUPLE, nullptr},
    {"lstrip", strop_lstrip, 0, nullptr},
    {"lower", strop_lower, 0, nullptr},
    {"rfind", strop_rfind, 0, nullptr},
    {"rstrip", strop_rstrip, 0, nullptr},
    {"split", strop_splitfields, ARGS_AS_TUPLE, nullptr},
    {"splitfields", strop_splitfields, ARGS_AS_TUPLE, nullptr},
    {"strip", strop_strip, 0, nullptr},
    {"swapcase", strop_swapcase, 0, nullptr},
    {"maketrans", strop_maketrans, ARGS_AS_TUPLE, nullptr},
    {"translate", strop_translate, ARGS_AS_TUPLE, nullptr},
    {"upper", strop_upper, 0, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

/// The bytes 0 ... 255 that satisfy `pred`, in ascending order.
Ref<> class_string(bool (*pred)(unsigned char)) {
  char buf[256];
  int n = 0;
  // c is an int because an unsigned char would wrap from 255 to 0 and never end the loop.
  for (int c = 0; c < 256; ++c)
    if (pred(static_cast<unsigned char>(c))) buf[n++] = static_cast<char>(c);
  return make_string(buf, n);
}

}  // namespace

void init_strop() {
  Object* m = init_module("strop", strop_methods, nullptr, nullptr, API_VERSION);
  Object* d = module_dict(m);
  struct {
    const char* name;
    bool (*pred)(unsigned char);
  } classes[] = {{"whitespace", is_white}, {"lowercase", is_lower}, {"uppercase", is_upper}};
  for (auto& c : classes) {
    Ref<> s = class_string(c.pred);
    // The dictionary is tested before it is used, and any failure ends the process instead of
    // leaving a module without its class strings.
    if (!s || !d || dict_set_text(d, c.name, s) != 0) fatal_error("can't initialize module strop");
  }
}

}  // namespace quelm
