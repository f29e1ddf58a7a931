// The % operator on strings.
//
// The format is scanned once.  Plain characters are copied; each "%"
// directive (optional "(key)", flags, width, precision, one ignored
// length modifier, conversion character) fetches its argument, produces the
// conversion's text and pads it into the field.  The text of a conversion is
// held as three pieces - a short head ("0x"), a run of zeros from the
// precision and the body - so a huge precision is only counted, never
// materialised before the result's size has been checked.
//
// Argument state: `args` is the current source (the right operand, or the
// value of the last key), `arg_count` the tuple size or -1 for a single
// value, `arg_index` the next index (-2 for a single value, so exactly one
// fetch succeeds).  All sizes are 64-bit and checked against
// MAX_STRING_SIZE before the result grows.
#include "objects/stringformat.h"

#include <cmath>
#include <cstring>

#include "core/abstract.h"
#include "core/error.h"
#include "core/memory.h"
#include "objects/floatobject.h"
#include "objects/intobject.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"

namespace quelm {

namespace {

constexpr int F_LJUST = 1;
constexpr int F_SIGN = 2;
constexpr int F_BLANK = 4;
constexpr int F_ALT = 8;
constexpr int F_ZERO = 16;

// The result being built.  Growth is checked in 64 bits; a result beyond
// MAX_STRING_SIZE is MemoryError.
class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() { mem_free(data_); }

  /// Makes room for n more bytes; false with MemoryError.
  bool reserve(int64_t n) {
    if (n <= cap_ - len_) return true;
    int64_t want = len_ + n;
    if (n < 0 || want > MAX_STRING_SIZE) {
      error_no_memory();
      return false;
    }
    int64_t cap = cap_ ? cap_ : 64;
    while (cap < want) cap = cap > MAX_STRING_SIZE / 2 ? MAX_STRING_SIZE : cap * 2;
    void* d = mem_realloc(data_, size_t(cap));
    if (!d) {
      error_no_memory();
      return false;
    }
    data_ = static_cast<char*>(d);
    cap_ = cap;
    return true;
  }
  // The put functions assume reserve() succeeded for their bytes.
  void put(char c) { data_[len_++] = c; }
  void put(const char* p, int64_t n) {
    if (n > 0) std::memcpy(data_ + len_, p, size_t(n));
    len_ += n;
  }
  void fill(char c, int64_t n) {
    if (n > 0) std::memset(data_ + len_, c, size_t(n));
    len_ += n;
  }
  Ref<> finish() { return make_string(data_, len_); }

 private:
  char* data_ = nullptr;
  int64_t len_ = 0;
  int64_t cap_ = 0;
};

// The text of one conversion: head, then `zeros` '0' characters, then body.
struct Text {
  const char* head = "";
  int64_t head_len = 0;
  int64_t zeros = 0;
  const char* body = "";
  int64_t body_len = 0;
  int64_t length() const { return head_len + zeros + body_len; }
};

struct ArgState {
  Object* args;
  int64_t count;
  int64_t index;
};

Object* next_arg(ArgState& st) {
  if (st.index < st.count) {
    int64_t i = st.index++;
    if (st.count < 0) return st.args;
    return tuple_item(st.args, int(i));
  }
  error_set_text(TypeError, "not enough arguments for format string");
  return nullptr;
}

// Digits of v in base 8, 10 or 16 into the end of buf; returns the start.
char* unsigned_digits(char* end, uint32_t v, unsigned base, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char* p = end;
  while (v) {
    *--p = digits[v % base];
    v /= base;
  }
  return p;
}

// Builds the text of an integer conversion with the C printf rules for
// "%#.<prec>l<c>": at least `prec` digits (none for 0 with precision 0),
// '#' forcing a leading 0 for octal and adding "0x" for non-zero hex.
// `negative` receives whether a decimal value was negative.
void integer_text(Text& t, char* buf_end, int32_t v, char conv, int flags, int64_t prec,
                  bool* negative) {
  *negative = false;
  uint32_t u;
  unsigned base = 10;
  bool upper = false;
  switch (conv) {
    case 'd':
    case 'i':
      *negative = v < 0;
      u = v < 0 ? uint32_t(0) - uint32_t(v) : uint32_t(v);
      break;
    case 'o':
      u = uint32_t(v);
      base = 8;
      break;
    case 'x':
      u = uint32_t(v);
      base = 16;
      break;
    case 'X':
      u = uint32_t(v);
      base = 16;
      upper = true;
      break;
    default:  // 'u'
      u = uint32_t(v);
      break;
  }
  char* start = unsigned_digits(buf_end, u, base, upper);
  t.body = start;
  t.body_len = buf_end - start;
  t.zeros = prec > t.body_len ? prec - t.body_len : 0;
  if (flags & F_ALT) {
    if (base == 8 && t.zeros == 0 && (t.body_len == 0 || t.body[0] != '0')) t.zeros = 1;
    if (base == 16 && u != 0) {
      t.head = upper ? "0X" : "0x";
      t.head_len = 2;
    }
  }
}

// Reads a decimal number or "*" from the directive.  `what` names the
// error for overflow ("width too big" / "prec too big").  Returns false with
// an error set.
bool read_number(const char*& p, const char* end, ArgState& st, int64_t* out, const char* what) {
  if (p < end && *p == '*') {
    ++p;
    Object* v = next_arg(st);
    if (!v) return false;
    if (!is_int(v)) {
      error_set_text(TypeError, "* wants int");
      return false;
    }
    int32_t n = int_value(v);
    *out = n < 0 ? 0 : n;
    return true;
  }
  int64_t n = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    n = n * 10 + (*p - '0');
    if (n > INT32_MAX) {
      error_set_text(ValueError, what);
      return false;
    }
    ++p;
  }
  *out = n;
  return true;
}

// One conversion's result.  `text` may point into the buffers here or into
// `temp`, so the record lives until its field has been written.
struct Conversion {
  Conversion() = default;
  Conversion(const Conversion&) = delete;
  Conversion& operator=(const Conversion&) = delete;

  Text text;
  Ref<> temp;          // the str of an "s" argument, or a float's text
  char numbuf[40];     // digits of an integer conversion (built at the end)
  char floatbuf[128];  // the text of a float conversion (prec <= 50)
  char ch;             // the character of a "c" conversion
  char sign = 0;       // '-', '+' or ' ' before the text, 0 for none
  bool numeric = false;
  bool signed_conv = false;
};

// The text of conversion `conv` of `v` (null for "%%").  False with an error
// set.
bool convert(char conv, Object* v, int flags, int64_t prec, Conversion& c) {
  Text& text = c.text;
  switch (conv) {
    case '%':
      text.body = "%";
      text.body_len = 1;
      break;
    case 's': {
      c.temp = to_str(v);
      if (!c.temp) return false;
      if (!is_string(c.temp)) {
        error_set_text(TypeError, "%s argument has non-string str()");
        return false;
      }
      text.body = str_chars(c.temp);
      text.body_len = str_size(c.temp);
      if (prec >= 0 && prec < text.body_len) text.body_len = prec;
      break;
    }
    case 'c':
      if (is_string(v)) {
        if (str_size(v) != 1) {
          error_set_text(TypeError, "%c requires int or char");
          return false;
        }
        c.ch = str_chars(v)[0];
      } else {
        int32_t n = int_value_of(v);
        if (n == -1 && error_current()) return false;
        c.ch = char(uint8_t(n));
      }
      text.body = &c.ch;
      text.body_len = 1;
      break;
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    case 'X': {
      int32_t n = int_value_of(v);
      if (n == -1 && error_current()) return false;
      bool negative;
      integer_text(text, c.numbuf + sizeof c.numbuf, n, conv, flags, prec < 0 ? 1 : prec,
                   &negative);
      c.numeric = true;
      if (conv == 'd' || conv == 'i') {
        c.signed_conv = true;
        if (negative) c.sign = '-';
      }
      break;
    }
    case 'e':
    case 'E':
    case 'f':
    case 'g':
    case 'G': {
      double d = float_value_of(v);
      if (d == -1.0 && error_current()) return false;
      int fprec = prec < 0 ? 6 : (prec > 50 ? 50 : int(prec));
      char fconv = conv;
      if (fconv == 'f' && std::fabs(d) >= 1e50) fconv = 'g';
      bool alt = (flags & F_ALT) != 0;
      int need = format_double_printf(c.floatbuf, sizeof c.floatbuf, d, fconv, alt, fprec);
      if (need < 0) need = 0;
      text.body = c.floatbuf;
      text.body_len = need;
      if (size_t(need) >= sizeof c.floatbuf) {
        // Longer than the usual bound: format again into a string.
        c.temp = make_string(nullptr, need);
        if (!c.temp) return false;
        format_double_printf(str_chars(c.temp), size_t(need) + 1, d, fconv, alt, fprec);
        text.body = str_chars(c.temp);
      }
      if (text.body_len > 0 && (text.body[0] == '-' || text.body[0] == '+')) {
        c.sign = text.body[0];
        ++text.body;
        --text.body_len;
      }
      c.numeric = true;
      c.signed_conv = true;
      break;
    }
    default:
      error_set_text(ValueError, "unsupported format character");
      return false;
  }
  if (c.signed_conv && !c.sign) {
    if (flags & F_SIGN) c.sign = '+';
    else if (flags & F_BLANK) c.sign = ' ';
  }
  return true;
}

// Writes the conversion into a field of at least `width` characters:
// padded with blanks (or zeros for a numeric "0" flag, after the sign) on
// the left, or with blanks on the right under "-".  False with MemoryError.
bool put_field(Output& out, const Conversion& c, int flags, int64_t width) {
  const Text& text = c.text;
  char sign = c.sign;
  char fill = (c.numeric && (flags & F_ZERO)) ? '0' : ' ';
  int64_t len = text.length();
  if (width < len) width = len;
  if (!out.reserve(width + (sign ? 1 : 0))) return false;
  if (sign) {
    if (fill == '0') out.put(sign);
    if (width > len) --width;
  }
  if (!(flags & F_LJUST) && width > len) {
    out.fill(fill, width - len);
    width = len;
  }
  if (sign && fill == ' ') out.put(sign);
  out.put(text.head, text.head_len);
  out.fill('0', text.zeros);
  out.put(text.body, text.body_len);
  if (width > len) out.fill(' ', width - len);
  return true;
}

std::nullptr_t incomplete() {
  error_set_text(ValueError, "incomplete format");
  return nullptr;
}

}  // namespace

Ref<> format_string(Object* format, Object* args) {
  if (!format || !is_string(format) || !args) {
    error_bad_internal_call();
    return nullptr;
  }
  const char* p = str_chars(format);
  const char* const end = p + str_size(format);

  ArgState st{args, -1, -2};
  if (is_tuple(args)) {
    st.count = tuple_len(args);
    st.index = 0;
  }
  Object* mapping = args->type->mapping ? args : nullptr;
  Ref<> key_value;  // the value selected by the last key, if any

  Output out;
  if (!out.reserve(int64_t(str_size(format)) + 100)) return nullptr;

  while (p < end) {
    if (*p != '%') {
      const char* run = p;
      while (p < end && *p != '%') ++p;
      if (!out.reserve(p - run)) return nullptr;
      out.put(run, p - run);
      continue;
    }
    ++p;  // the '%'
    if (p == end) return incomplete();

    // Mapping key.
    if (*p == '(') {
      if (!mapping) {
        error_set_text(TypeError, "format requires a mapping");
        return nullptr;
      }
      const char* key_start = ++p;
      while (p < end && *p != ')') ++p;
      if (p == end) {
        error_set_text(ValueError, "incomplete format key");
        return nullptr;
      }
      Ref<> key = make_string(key_start, p - key_start);
      ++p;  // the ')'
      if (!key) return nullptr;
      Ref<> value = object_get_item(mapping, key);
      if (!value) return nullptr;
      key_value = std::move(value);
      st = ArgState{key_value.get(), -1, -2};
    }

    // Flags.
    int flags = 0;
    for (; p < end; ++p) {
      char c = *p;
      if (c == '-') flags |= F_LJUST;
      else if (c == '+') flags |= F_SIGN;
      else if (c == ' ') flags |= F_BLANK;
      else if (c == '#') flags |= F_ALT;
      else if (c == '0') flags |= F_ZERO;
      else break;
    }

    int64_t width = 0;
    if (!read_number(p, end, st, &width, "width too big")) return nullptr;
    int64_t prec = -1;
    if (p < end && *p == '.') {
      ++p;
      if (!read_number(p, end, st, &prec, "prec too big")) return nullptr;
    }
    if (p < end && (*p == 'h' || *p == 'l' || *p == 'L')) ++p;
    if (p == end) return incomplete();
    char conv = *p++;

    Object* v = nullptr;
    if (conv != '%') {
      v = next_arg(st);
      if (!v) return nullptr;
    }

    Conversion c;
    if (!convert(conv, v, flags, prec, c)) return nullptr;
    if (!put_field(out, c, flags, width)) return nullptr;

    if (mapping && st.index < st.count && conv != '%') {
      error_set_text(TypeError, "not all arguments converted");
      return nullptr;
    }
  }

  if (st.index < st.count && !mapping) {
    error_set_text(TypeError, "not all arguments converted");
    return nullptr;
  }
  return out.finish();
}

}  // namespace quelm
