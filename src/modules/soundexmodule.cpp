// The built-in module "soundex": the six-character Soundex code of an
// English word and a comparison of two words by their codes.  The module
// keeps no state.
//
// A code is the word's first character (ASCII letters upper-cased), then
// the class digits of the following letters, a digit being added only when
// it differs from the last character of the code so far; letters without a
// class (vowels, H, W, Y, R) and all other characters are skipped without
// separating equal digits.  Codes are padded with '0' to six characters.
#include "modules/soundexmodule.h"

#include "core/error.h"
#include "core/modsupport.h"
#include "objects/intobject.h"
#include "objects/stringobject.h"
#include "runtime/run.h"

namespace quelm {

namespace {

constexpr int CODE_LENGTH = 6;

inline char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

/// The class digit of an upper-cased character, or 0 when it has none.
char class_digit(char c) {
  switch (c) {
    case 'B': case 'F': case 'P': case 'V':
      return '1';
    case 'C': case 'G': case 'J': case 'K': case 'Q': case 'S': case 'X': case 'Z':
      return '2';
    case 'D': case 'T':
      return '3';
    case 'L':
      return '4';
    case 'M': case 'N':
      return '5';
    default:
      return 0;
  }
}

/// Writes the code of the NUL-terminated text `s` into `code` (7 bytes).
void soundex_code(const char* s, char* code) {
  int n = 0;
  if (*s) {
    code[n++] = upper(*s++);
    for (; *s && n < CODE_LENGTH; ++s) {
      char d = class_digit(upper(*s));
      if (d && d != code[n - 1]) code[n++] = d;
    }
  }
  while (n < CODE_LENGTH) code[n++] = '0';
  code[n] = '\0';
}

Ref<> soundex_get_soundex(Object*, Object* args) {
  const char* s;
  if (!getargs_tuple(args, "s", &s)) return nullptr;
  char code[CODE_LENGTH + 1];
  soundex_code(s, code);
  return make_string(code, CODE_LENGTH);
}

Ref<> soundex_sound_similar(Object*, Object* args) {
  const char* a;
  const char* b;
  if (!getargs_tuple(args, "ss", &a, &b)) return nullptr;
  char ca[CODE_LENGTH + 1], cb[CODE_LENGTH + 1];
  soundex_code(a, ca);
  soundex_code(b, cb);
  for (int i = 0; i < CODE_LENGTH; ++i)
    if (ca[i] != cb[i]) return make_int(0);
  return make_int(1);
}

const MethodEntry soundex_methods[] = {
    {"sound_similar", soundex_sound_similar, ARGS_AS_TUPLE,
     "Compare two strings to see if they sound similar (English)."},
    {"get_soundex", soundex_get_soundex, ARGS_AS_TUPLE,
     "Return the (English) Soundex hash value for a string."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void init_soundex() {
  Object* m = init_module("soundex", soundex_methods,
                          "Perform Soundex comparisons on strings, allowing non-literal matching.",
                          nullptr, API_VERSION);
  if (!m || error_current()) fatal_error("can't initialize module soundex");
}

}  // namespace quelm
