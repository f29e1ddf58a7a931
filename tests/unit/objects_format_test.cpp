// Unit tests of the % operator on strings: a table of formats with their
// arguments and the expected text or error, plus the size guards for huge
// widths and precisions.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "objects/dictobject.h"
#include "objects/floatobject.h"
#include "objects/intobject.h"
#include "objects/listobject.h"
#include "objects/longobject.h"
#include "objects/stringformat.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"

namespace quelm {
namespace {

// The table rows hold addresses of exception variables, so the standard exceptions have to exist
// before a test body runs. Setup is repeated for each test, which means init_standard_exceptions
// must also return 0 when it has already run in the process. The pending error is cleared on both
// sides, so a failed test leaves nothing behind for the next.
class StringFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes the framework skip the test body, so no test compares against
    // exceptions that were not created.
    ASSERT_EQ(init_standard_exceptions(), 0);
    error_clear();
  }
  void TearDown() override { error_clear(); }
};

Ref<> I(int32_t v) { return make_int(v); }
Ref<> F(double v) { return make_float(v); }
Ref<> S(std::string_view s) { return make_string(s); }

// Builds a tuple that takes over the references: release() gives up ownership without lowering the
// count, and the slot becomes the owner. The vector is taken by value for this reason, since its
// elements are emptied here.
Ref<> T(std::vector<Ref<>> items) {
  Ref<> t = make_tuple(int64_t(items.size()));
  for (size_t i = 0; i < items.size(); ++i) tuple_item(t, int(i)) = items[i].release();
  return t;
}

// Unlike T, this leaves the references in items, where they are dropped on return, so the dict has
// to hold its own. Keys are C strings, and the empty key is legal: the row "%()s" looks it up.
Ref<> D(std::vector<std::pair<const char*, Ref<>>> items) {
  Ref<> d = make_dict();
  for (auto& [k, v] : items) dict_set_text(d, k, v);
  return d;
}

// One row of the table. A null expect together with a set exc means failure. Both null marks the
// single row whose expected text contains a NUL byte and therefore cannot be given as a C string.
struct Case {
  // A std::string keeps its length, so a format may contain a NUL byte.
  std::string format;
  // A function rather than an object, so the arguments are built when the row runs and released
  // when it ends.
  std::function<Ref<>()> args;
  const char* expect;     // expected text, or null when an error is expected
  // The address of the exception variable, read only when Table compares it with the error raised.
  Object** exc = nullptr;  // expected exception
  // Null means that only the exception type is checked, as in the MemoryError and KeyError rows.
  const char* msg = nullptr;
};

// Integer rows: %c keeps the low byte, so 321 - 256 = 65 gives "A"; %d cuts a float toward zero,
// so -3.7 gives "-3"; %x, %o and %u show a negative int as 32-bit two's complement. Precision sets
// the least number of digits and width pads around it: "%8.5d" of 42 makes 00042, then three
// blanks. With the zero flag the digits fill the width, so "%010.3d" of -5 is a sign and nine
// digits. "-" overrides "0", and "#" adds no octal zero where precision already supplied one.
std::vector<Case> cases() {
  // A negative "*" width counts as no width, not as left alignment, and a negative "*" precision
  // counts as 0. A dict serves "%(a)s" by key and a lone "%s" as a whole, but after a keyed item
  // it supplies no positional argument. One length letter is skipped, so the second l of "%ll" is
  // taken as the conversion. Width 2147483648 does not fit an int32 and is "too big", while
  // 2147483647 parses and then fails with MemoryError. Float precision is capped instead, so the
  // same number succeeds with %f.
  return {
      {"%s and %s", [] { return T({S("a"), S("b")}); }, "a and b"},
      {"%s", [] { return S("x"); }, "x"},
      {"%s", [] { return T({S("x")}); }, "x"},
      {"%s", [] { return I(42); }, "42"},
      {"%s", [] { return T({T({I(1), I(2)})}); }, "(1, 2)"},
      {"%d", [] { return F(3.7); }, "3"},
      {"%d", [] { return F(-3.7); }, "-3"},
      {"%d", [] { return S("x"); }, nullptr, &TypeError,
       "illegal argument type for built-in operation"},
      {"%c", [] { return S("ab"); }, nullptr, &TypeError, "%c requires int or char"},
      {"%c", [] { return I(65); }, "A"},
      {"%c", [] { return I(321); }, "A"},
      {"%c", [] { return S("z"); }, "z"},
      {"%3c|", [] { return S("z"); }, "  z|"},
      {"%5d", [] { return I(42); }, "   42"},
      {"%-5d|", [] { return I(42); }, "42   |"},
      {"%05d", [] { return I(-42); }, "-0042"},
      {"%05d", [] { return I(42); }, "00042"},
      {"%+d", [] { return I(5); }, "+5"},
      {"% d", [] { return I(5); }, " 5"},
      {"% d", [] { return I(-5); }, "-5"},
      {"%+5d", [] { return I(5); }, "   +5"},
      {"%+05d", [] { return I(5); }, "+0005"},
      {"%-+5d|", [] { return I(5); }, "+5   |"},
      {"%-05d|", [] { return I(5); }, "5    |"},
      {"%i", [] { return I(-17); }, "-17"},
      {"%ld %hd %Ld", [] { return T({I(1), I(2), I(3)}); }, "1 2 3"},
      {"%d", [] { return I(INT32_MIN); }, "-2147483648"},
      {"%.5d", [] { return I(-42); }, "-00042"},
      {"%8.5d", [] { return I(42); }, "   00042"},
      {"%.0d", [] { return I(0); }, ""},
      {"%5.0d|", [] { return I(0); }, "     |"},
      {"%.d", [] { return I(7); }, "7"},
      {"%x", [] { return I(255); }, "ff"},
      {"%X", [] { return I(255); }, "FF"},
      {"%#x", [] { return I(255); }, "0xff"},
      {"%#X", [] { return I(255); }, "0XFF"},
      {"%#x", [] { return I(0); }, "0"},
      {"%+x", [] { return I(255); }, "ff"},
      {"%x", [] { return I(-1); }, "ffffffff"},
      {"%X", [] { return I(INT32_MIN); }, "80000000"},
      {"%o", [] { return I(8); }, "10"},
      {"%#o", [] { return I(8); }, "010"},
      {"%#o", [] { return I(0); }, "0"},
      {"%#.0o", [] { return I(0); }, "0"},
      {"%#.4o", [] { return I(8); }, "0010"},
      {"%o", [] { return I(-1); }, "37777777777"},
      {"%u", [] { return I(-1); }, "4294967295"},
      {"%u", [] { return I(123); }, "123"},
      {"%#6x|", [] { return I(255); }, "  0xff|"},
      {"%06x", [] { return I(255); }, "0000ff"},
      {"%x", [] { return make_long(0); }, "0"},
      {"%d", [] { return long_from_int(-12); }, "-12"},
      {"%05s", [] { return S("ab"); }, "   ab"},
      {"%-5s|", [] { return S("ab"); }, "ab   |"},
      {"%.2f", [] { return F(3.14159); }, "3.14"},
      {"%f", [] { return F(1.5); }, "1.500000"},
      {"%f", [] { return F(1e60); }, "1e+60"},
      {"%f", [] { return F(-1e60); }, "-1e+60"},
      {"%e", [] { return F(12345.678); }, "1.234568e+04"},
      {"%E", [] { return F(0.5); }, "5.000000E-01"},
      {"%g", [] { return F(0.0001); }, "0.0001"},
      {"%G", [] { return F(1e-10); }, "1E-10"},
      {"%#g", [] { return F(1.0); }, "1.00000"},
      {"%#.0f", [] { return F(2.0); }, "2."},
      {"%+.1f", [] { return F(2.25); }, "+2.2"},
      {"% .1f", [] { return F(2.0); }, " 2.0"},
      {"%08.2f", [] { return F(-3.5); }, "-0003.50"},
      {"%8.2f|", [] { return F(-3.5); }, "   -3.50|"},
      {"%-8.2f|", [] { return F(-3.5); }, "-3.50   |"},
      {"%.60f", [] { return F(0.5); },
       "0.50000000000000000000000000000000000000000000000000"},
      {"%f", [] { return I(3); }, "3.000000"},
      {"%f", [] { return S("x"); }, nullptr, &TypeError,
       "illegal argument type for built-in operation"},
      {"%.3s", [] { return S("abcdef"); }, "abc"},
      {"%.10s", [] { return S("abc"); }, "abc"},
      {"%.0s|", [] { return S("abc"); }, "|"},
      {"%*d", [] { return T({I(4), I(7)}); }, "   7"},
      {"%-*d|", [] { return T({I(4), I(7)}); }, "7   |"},
      {"%*d", [] { return T({I(-4), I(7)}); }, "7"},
      {"%.*f", [] { return T({I(1), F(2.25)}); }, "2.2"},
      {"%.*s", [] { return T({I(-3), S("abc")}); }, ""},
      {"%*.*s|", [] { return T({I(5), I(2), S("abc")}); }, "   ab|"},
      {"%*d", [] { return T({S("4"), I(7)}); }, nullptr, &TypeError, "* wants int"},
      {"%.*d", [] { return T({F(1.0), I(7)}); }, nullptr, &TypeError, "* wants int"},
      {"%(a)s-%(b)d", [] { return D({{"a", S("x")}, {"b", I(2)}}); }, "x-2"},
      {"%(a)s", [] { return T({S("x")}); }, nullptr, &TypeError, "format requires a mapping"},
      {"%(a", [] { return D({}); }, nullptr, &ValueError, "incomplete format key"},
      {"%(a)", [] { return D({{"a", I(1)}}); }, nullptr, &ValueError, "incomplete format"},
      {"%(missing)s", [] { return D({}); }, nullptr, &KeyError, nullptr},
      {"%(a)5.1f|", [] { return D({{"a", F(2.5)}}); }, "  2.5|"},
      {"%(a)s %(a)s", [] { return D({{"a", I(1)}}); }, "1 1"},
      {"%()s", [] { return D({{"", S("empty")}}); }, "empty"},
      {"%(a)s %s", [] { return D({{"a", I(1)}}); }, nullptr, &TypeError,
       "not enough arguments for format string"},
      {"%s", [] { return D({{"a", I(1)}}); }, "{'a': 1}"},
      {"abc", [] { return D({}); }, "abc"},
      {"%(a)*d", [] { return D({{"a", I(1)}}); }, nullptr, &TypeError,
       "not enough arguments for format string"},
      {"%d %d", [] { return T({I(1)}); }, nullptr, &TypeError,
       "not enough arguments for format string"},
      {"%d", [] { return T({I(1), I(2)}); }, nullptr, &TypeError, "not all arguments converted"},
      {"abc", [] { return I(5); }, nullptr, &TypeError, "not all arguments converted"},
      {"abc", [] { return T({}); }, "abc"},
      {"%s", [] { return T({}); }, nullptr, &TypeError, "not enough arguments for format string"},
      {"%5%", [] { return T({}); }, "    %"},
      {"%-5%|", [] { return T({}); }, "%    |"},
      {"100%%", [] { return T({}); }, "100%"},
      {"%", [] { return T({}); }, nullptr, &ValueError, "incomplete format"},
      {"%5", [] { return T({}); }, nullptr, &ValueError, "incomplete format"},
      {"%.", [] { return T({}); }, nullptr, &ValueError, "incomplete format"},
      {"%-", [] { return T({}); }, nullptr, &ValueError, "incomplete format"},
      {"%l", [] { return T({}); }, nullptr, &ValueError, "incomplete format"},
      {"%k", [] { return I(1); }, nullptr, &ValueError, "unsupported format character"},
      {"%ll", [] { return I(1); }, nullptr, &ValueError, "unsupported format character"},
      {"%99999999999d", [] { return I(1); }, nullptr, &ValueError, "width too big"},
      {"%2147483648d", [] { return I(1); }, nullptr, &ValueError, "width too big"},
      {"%.99999999999d", [] { return I(1); }, nullptr, &ValueError, "prec too big"},
      {"%.2147483647d", [] { return I(1); }, nullptr, &MemoryError, nullptr},
      {"%2147483647d", [] { return I(1); }, nullptr, &MemoryError, nullptr},
      {"%+2147483647d", [] { return I(1); }, nullptr, &MemoryError, nullptr},
      {"%2147483647s", [] { return S("x"); }, nullptr, &MemoryError, nullptr},
      {"%*d", [] { return T({I(INT32_MAX), I(1)}); }, nullptr, &MemoryError, nullptr},
      {"%.*x", [] { return T({I(INT32_MAX), I(1)}); }, nullptr, &MemoryError, nullptr},
      {"%.2147483647f", [] { return F(1.0); },
       "1.00000000000000000000000000000000000000000000000000"},
      {"%10.3d|", [] { return I(5); }, "       005|"},
      {"%-10.3d|", [] { return I(-5); }, "-005      |"},
      {"%010.3d|", [] { return I(-5); }, "-000000005|"},
      {std::string("a\0b%sc", 6), [] { return S("X"); }, nullptr},
  };
}

// Runs the rows in order. ASSERT leaves the whole function, so a row that fails one hides the rows
// after it, while a failed EXPECT lets the loop go on.
TEST_F(StringFormatTest, Table) {
  for (const Case& c : cases()) {
    // The rows share the same source lines, so this trace is what tells which format failed.
    SCOPED_TRACE("format '" + c.format + "'");
    Ref<> fmt = make_string(c.format);
    Ref<> args = c.args();
    ASSERT_TRUE(fmt && args);
    Ref<> r = format_string(fmt, args);
    // The row with neither text nor exception belongs to the success branch, hence the test of
    // both fields.
    if (c.expect || !c.exc) {
      // The length 5 is needed because a constructor without it would stop at the NUL after "a".
      // The format has six characters, and "%s" becomes "X", which leaves five.
      std::string want = c.expect ? c.expect : std::string("a\0bXc", 5);
      ASSERT_TRUE(r) << "unexpected error";
      ASSERT_TRUE(is_string(r));
      EXPECT_EQ(std::string(str_view(r)), want);
    } else {
      EXPECT_FALSE(r);
      Ref<> type, value, tb;
      // Moves the pending error into the three references, so it can be examined and is no longer
      // set.
      error_take(&type, &value, &tb);
      ASSERT_TRUE(type) << "no error set";
      // Exceptions are compared by identity. They are string objects here, which is why str_view
      // can print the name.
      EXPECT_EQ(type.get(), *c.exc) << "got " << std::string(str_view(type));
      if (c.msg) {
        ASSERT_TRUE(value && is_string(value));
        EXPECT_EQ(std::string(str_view(value)), c.msg);
      }
    }
    // Keeps an error left by one row from being taken for the result of the next.
    error_clear();
  }
}

// A format that is not a string, or a null argument object, is a mistake of the calling C++ code,
// so SystemError is expected instead of the TypeError a script would see.
TEST_F(StringFormatTest, BadInternalCall) {
  Ref<> i = I(1);
  EXPECT_FALSE(format_string(i, i));
  Ref<> type, value, tb;
  error_take(&type, &value, &tb);
  EXPECT_EQ(type.get(), SystemError);
  Ref<> fmt = S("%s");
  EXPECT_FALSE(format_string(fmt, nullptr));
  error_take(&type, &value, &tb);
  EXPECT_EQ(type.get(), SystemError);
}

TEST_F(StringFormatTest, LongResults) {
  // Results far beyond the initial room grow correctly.
  Ref<> fmt = S("%5000d|%-3000s|");
  Ref<> args = T({I(7), S("x")});
  Ref<> r = format_string(fmt, args);
  ASSERT_TRUE(r);
  // The first item is 4999 blanks and the digit, 5000 characters in total; the second is "x" and
  // 2999 blanks, 3000 in total. The literal bars show that text after a long item still lands in
  // the right place.
  std::string want = std::string(4999, ' ') + "7|x" + std::string(2999, ' ') + "|";
  EXPECT_EQ(std::string(str_view(r)), want);
  // Here precision, not width, makes the length: 99999 zeros come before the single digit, so
  // index 99999 holds the '1'.
  Ref<> f2 = S("%.100000d");
  Ref<> one = I(1);
  r = format_string(f2, one);
  ASSERT_TRUE(r);
  EXPECT_EQ(str_size(r), 100000);
  EXPECT_EQ(str_chars(r)[99999], '1');
  EXPECT_EQ(str_chars(r)[0], '0');
}

}  // namespace
}  // namespace quelm
