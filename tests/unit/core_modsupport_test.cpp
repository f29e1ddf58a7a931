// Unit tests of argument parsing and value building: every getargs unit
// with its stored value and its error text, the argument-count and
// keyword errors, every mkvalue code, calls with formats and init_module.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/error.h"
#include "core/modsupport.h"
#include "core_test_support.h"
#include "objects/complexobject.h"
#include "objects/dictobject.h"
#include "objects/floatobject.h"
#include "objects/intobject.h"
#include "objects/listobject.h"
#include "objects/methodobject.h"
#include "objects/moduleobject.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"
#include "runtime/import.h"

namespace quelm {
namespace {

using coretest::CoreTest;
using coretest::expect_error;
using coretest::I;
using coretest::S;
using coretest::text_of;

class GetargsTest : public CoreTest {};
// Besides mkvalue itself, this fixture serves the tests of formatted calls and of module set-up
// further down.
class MkvalueTest : public CoreTest {};

// Callers pass plain pointers taken from their Refs and keep those Refs, so the same object can go
// into several tuples. An empty list gives the empty tuple.
Ref<> T(std::initializer_list<Object*> items) { return pack_tuple(items); }

// --- Old-style parsing ------------------------------------------------------------

TEST_F(GetargsTest, OldStyleArgumentCounts) {
  int i = 0;
  // A null argument object stands for a call without arguments. The text after a colon in the
  // format replaces the word "function" in the message.
  EXPECT_EQ(getargs(nullptr, "i", &i), 0);
  expect_error(TypeError, "function requires at least one argument");
  EXPECT_EQ(getargs(nullptr, "i:chr", &i), 0);
  expect_error(TypeError, "chr requires at least one argument");
  // An empty format accepts the null argument and needs no targets, while any real object is one
  // argument too many.
  EXPECT_EQ(getargs(nullptr, ""), 1);
  Ref<> one = I(1);
  EXPECT_EQ(getargs(one, ""), 0);
  expect_error(TypeError, "function requires no arguments");
  EXPECT_EQ(getargs(one, ":foo"), 0);
  expect_error(TypeError, "foo requires no arguments");
}

TEST_F(GetargsTest, OldStyleConvertsTheArgumentItself) {
  int i = 0;
  Ref<> seven = I(7);
  // The int is passed bare here. getargs_tuple would need it wrapped in a tuple.
  ASSERT_EQ(getargs(seven, "i", &i), 1);
  EXPECT_EQ(i, 7);
  int a = 0, b = 0;
  Ref<> one = I(1), two = I(2);
  Ref<> pair = T({one.get(), two.get()});
  // The parentheses make getargs take the pair apart, and its items go to the targets in order.
  ASSERT_EQ(getargs(pair, "(ii)", &a, &b), 1);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  ASSERT_EQ(getargs(seven, "i|", &i), 1);  // a "|" may follow the one unit
}

TEST_F(GetargsTest, OldStyleErrors) {
  // Left unset on purpose of brevity: every parse in this test fails, and neither variable is read
  // afterwards.
  int i;
  const char* s;
  Ref<> one = I(1), two = I(2);
  Ref<> pair = T({one.get(), two.get()});
  // A group names the failing item as the argument.
  EXPECT_EQ(getargs(pair, "(is)", &i, &s), 0);
  expect_error(TypeError, "argument 2: expected string, int found");
  EXPECT_EQ(getargs(pair, "(is):foo", &i, &s), 0);
  expect_error(TypeError, "foo, argument 2: expected string, int found");
  // A plain unit has no position to name.
  EXPECT_EQ(getargs(one, "s", &s), 0);
  expect_error(TypeError, "string, int");
  // Old-style parsing handles one argument, so a second unit or a leading "|" is refused. It is a
  // SystemError because the format is at fault, not the value passed.
  for (const char* f : {"ii", "i|i", "|i", "si:x"}) {
    EXPECT_EQ(getargs(pair, f, &i, &i), 0) << f;
    expect_error(SystemError, "old style getargs format uses new features");
  }
}

// --- New-style parsing -------------------------------------------------------------

TEST_F(GetargsTest, CountErrors) {
  const char* s;
  int i;
  Ref<> a = S("a"), one = I(1), two = I(2);
  Ref<> three = T({a.get(), one.get(), two.get()});
  // The wording follows the format. With optional units, too many arguments say "at most" and too
  // few say "at least"; without a "|" the text says "exactly". "s|i" allows one or two arguments,
  // so three give "at most 2".
  EXPECT_EQ(getargs_tuple(three, "s|i:foo", &s, &i), 0);
  expect_error(TypeError, "foo requires at most 2 arguments; 3 given");
  Ref<> none = T({});
  EXPECT_EQ(getargs_tuple(none, "s|i:foo", &s, &i), 0);
  expect_error(TypeError, "foo requires at least 1 argument; 0 given");
  Ref<> single = T({one.get()});
  EXPECT_EQ(getargs_tuple(single, "ii", &i, &i), 0);
  expect_error(TypeError, "function requires exactly 2 arguments; 1 given");
  EXPECT_EQ(getargs_tuple(none, "i", &i), 0);
  expect_error(TypeError, "function requires exactly 1 argument; 0 given");
  // With a leading "|" the minimum is zero and the maximum two.
  EXPECT_EQ(getargs_tuple(three, "|ii", &i, &i), 0);
  expect_error(TypeError, "function requires at most 2 arguments; 3 given");
  EXPECT_EQ(getargs_tuple(single, "", &i), 0);
  expect_error(TypeError, "function requires exactly 0 arguments; 1 given");
  // Text after a semicolon takes the place of the whole count message.
  EXPECT_EQ(getargs_tuple(single, "ii;need two", &i, &i), 0);
  expect_error(TypeError, "need two");
  EXPECT_EQ(getargs_tuple(none, ""), 1);
}

TEST_F(GetargsTest, NotATuple) {
  int i;
  Ref<> one = I(1);
  // Even a single unit needs a tuple around its argument. A bare int or a null pointer is reported
  // as a SystemError, unlike a wrong number of arguments, which is a TypeError.
  EXPECT_EQ(getargs_tuple(one, "i", &i), 0);
  expect_error(SystemError, "new style getargs format but argument is not a tuple");
  EXPECT_EQ(getargs_tuple(nullptr, "i", &i), 0);
  expect_error(SystemError, "new style getargs format but argument is not a tuple");
}

TEST_F(GetargsTest, OptionalTargetsStayUntouched) {
  // The values set here are what shows whether a target was written: a must change and b must not.
  int a = -1, b = 42;
  Ref<> one = I(1);
  Ref<> args = T({one.get()});
  ASSERT_EQ(getargs_tuple(args, "i|i", &a, &b), 1);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 42);
}

TEST_F(GetargsTest, SemicolonMessageReplacesReport) {
  const char* s;
  Ref<> one = I(1);
  Ref<> args = T({one.get()});
  // The semicolon text replaces a conversion message just as it replaces a count message, so
  // neither the position nor the types appear.
  EXPECT_EQ(getargs_tuple(args, "s;bad call", &s), 0);
  expect_error(TypeError, "bad call");
}

TEST_F(GetargsTest, IntegerUnits) {
  // The targets pass through a variadic call, which can't check their types, so each width has to
  // match its unit: one byte for "b", two for "h", four for "l".
  char b = 0;
  int16_t h = 0;
  int i = 0;
  int32_t l = 0;
  // The first two values overflow their targets. 300 is 0x12C and leaves 0x2C, or 44, in the byte;
  // 70000 is 0x11170 and leaves 0x1170, or 4464, in the 16-bit target. Neither raises an error.
  Ref<> v300 = I(300), v70000 = I(70000), vneg = I(-5), vbig = I(2000000000);
  Ref<> args = T({v300.get(), v70000.get(), vneg.get(), vbig.get()});
  ASSERT_EQ(getargs_tuple(args, "bhil", &b, &h, &i, &l), 1);
  // Plain char may be signed, so the cast makes the comparison independent of the platform.
  EXPECT_EQ(static_cast<unsigned char>(b), 300 & 0xff);
  EXPECT_EQ(h, static_cast<int16_t>(70000 & 0xffff));
  EXPECT_EQ(i, -5);
  EXPECT_EQ(l, 2000000000);
  // A float converts through nb_int.
  Ref<> f = make_float(3.9);
  Ref<> fargs = T({f.get()});
  // The fraction is dropped, not rounded: 3.9 gives 3, not 4.
  ASSERT_EQ(getargs_tuple(fargs, "i", &i), 1);
  EXPECT_EQ(i, 3);
  // A string: the conversion's own error is reported.
  Ref<> s = S("x");
  Ref<> sargs = T({s.get()});
  // One target serves the four formats because an int32_t is at least as wide as what any of them
  // stores.
  for (const char* fmt : {"b", "h", "i", "l"}) {
    EXPECT_EQ(getargs_tuple(sargs, fmt, &l), 0) << fmt;
    expect_error(TypeError, "illegal argument type for built-in operation");
  }
}

TEST_F(GetargsTest, FloatAndComplexUnits) {
  float f = 0;
  double d = 0;
  // Starting from 9 makes a written zero visible. The float 1.5 given to the second "D" must set
  // the imaginary part to 0.0, not leave it alone.
  ComplexValue c{9, 9}, c2{9, 9};
  Ref<> half = make_float(0.5), three = I(3), z = make_complex(1.0, 2.0), fl = make_float(1.5);
  Ref<> args = T({half.get(), three.get(), z.get(), fl.get()});
  ASSERT_EQ(getargs_tuple(args, "fdDD", &f, &d, &c, &c2), 1);
  EXPECT_EQ(f, 0.5f);
  EXPECT_EQ(d, 3.0);
  EXPECT_EQ(c.real, 1.0);
  EXPECT_EQ(c.imag, 2.0);
  EXPECT_EQ(c2.real, 1.5);
  EXPECT_EQ(c2.imag, 0.0);
  Ref<> s = S("x");
  Ref<> sargs = T({s.get()});
  EXPECT_EQ(getargs_tuple(sargs, "d", &d), 0);
  expect_error(TypeError, nullptr);
}

TEST_F(GetargsTest, CharUnit) {
  char c = 0;
  Ref<> x = S("x"), xy = S("xy"), one = I(1);
  Ref<> ok = T({x.get()});
  ASSERT_EQ(getargs_tuple(ok, "c", &c), 1);
  EXPECT_EQ(c, 'x');
  Ref<> bad = T({xy.get()});
  // The string has two characters. The message names its type and not its length, which is why it
  // says a string was found where a char was expected.
  EXPECT_EQ(getargs_tuple(bad, "c", &c), 0);
  expect_error(TypeError, "argument 1: expected char, string found");
  Ref<> bad2 = T({one.get()});
  EXPECT_EQ(getargs_tuple(bad2, "c:ord", &c), 0);
  expect_error(TypeError, "ord, argument 1: expected char, int found");
}

TEST_F(GetargsTest, StringUnits) {
  const char* s = nullptr;
  int n = -1;
  // The length is passed explicitly because the text holds a null byte in the middle.
  Ref<> nul = make_string("a\0b", 3);
  Ref<> nargs = T({nul.get()});
  // Plain "s" returns no length, so the caller would take the text to end at "a"; it therefore
  // refuses null bytes. "s#" accepts the same string and reports its length of 3.
  EXPECT_EQ(getargs_tuple(nargs, "s", &s), 0);
  expect_error(TypeError, "argument 1: expected string without null bytes, string found");
  ASSERT_EQ(getargs_tuple(nargs, "s#", &s, &n), 1);
  EXPECT_EQ(n, 3);
  // memcmp compares the full three bytes, where a C string comparison would stop after the first.
  EXPECT_EQ(std::memcmp(s, "a\0b", 3), 0);
  Ref<> one = I(1);
  Ref<> iargs = T({one.get()});
  EXPECT_EQ(getargs_tuple(iargs, "s:foo", &s), 0);
  expect_error(TypeError, "foo, argument 1: expected string, int found");
  EXPECT_EQ(getargs_tuple(iargs, "s#", &s, &n), 0);
  expect_error(TypeError, "argument 1: expected string, int found");
  Ref<> hello = S("hello");
  Ref<> hargs = T({hello.get()});
  ASSERT_EQ(getargs_tuple(hargs, "s", &s), 1);
  EXPECT_STREQ(s, "hello");
  // The target points into the string object's own buffer and isn't a copy, so it can be used only
  // while that object lives.
  EXPECT_EQ(s, str_chars(hello));
}

TEST_F(GetargsTest, NoneOrStringUnits) {
  // A non-null start value shows that None really stores a null pointer, not just leaves the
  // target alone. It is set again before the "z#" parse for the same reason.
  const char* s = "preset";
  int n = -1;
  Ref<> nargs = T({None});
  ASSERT_EQ(getargs_tuple(nargs, "z", &s), 1);
  EXPECT_EQ(s, nullptr);
  s = "preset";
  ASSERT_EQ(getargs_tuple(nargs, "z#", &s, &n), 1);
  EXPECT_EQ(s, nullptr);
  // None also writes the length, as 0, so the pointer and the size agree.
  EXPECT_EQ(n, 0);
  Ref<> abc = S("abc");
  Ref<> sargs = T({abc.get()});
  ASSERT_EQ(getargs_tuple(sargs, "z#", &s, &n), 1);
  EXPECT_STREQ(s, "abc");
  EXPECT_EQ(n, 3);
  Ref<> one = I(1);
  Ref<> iargs = T({one.get()});
  EXPECT_EQ(getargs_tuple(iargs, "z", &s), 0);
  expect_error(TypeError, "argument 1: expected None or string, int found");
  EXPECT_EQ(getargs_tuple(iargs, "z#", &s, &n), 0);
  expect_error(TypeError, "argument 1: expected None or string, int found");
  // A null byte at the very end counts too: the length of 2 makes it part of the string and not
  // its terminator.
  Ref<> nul = make_string("a\0", 2);
  Ref<> nulargs = T({nul.get()});
  EXPECT_EQ(getargs_tuple(nulargs, "z", &s), 0);
  expect_error(TypeError,
               "argument 1: expected None or string without null bytes, string found");
  // None where only a string will do: the type is named "None".
  EXPECT_EQ(getargs_tuple(nargs, "s", &s), 0);
  expect_error(TypeError, "argument 1: expected string, None found");
}

// A converter for "O&": it gets the object and the caller's address, stores the result itself and
// returns 0 to refuse. It sets no error when refusing, so the parser has to supply one. The factor
// of ten shows that the stored value came from here.
int accept_positive(Object* o, void* addr) {
  if (!is_int(o) || int_value(o) <= 0) return 0;
  *static_cast<int*>(addr) = int_value(o) * 10;
  return 1;
}
// A predicate for "O?": it judges the object but stores nothing. The target is filled by the
// parser when the result is nonzero.
int is_odd_int(Object* o) { return is_int(o) && (int_value(o) & 1); }

TEST_F(GetargsTest, ObjectUnits) {
  Object* o = nullptr;
  Object* so = nullptr;
  Object* typed = nullptr;
  Ref<> x = S("x"), five = I(5);
  Ref<> args = T({five.get(), x.get(), five.get()});
  // "O!" takes two variadic arguments, the required type first and then the target, while "O" and
  // "S" take one each.
  ASSERT_EQ(getargs_tuple(args, "OSO!", &o, &so, &IntType, &typed), 1);
  // The targets receive the very objects held by the tuple. The test never releases them, so they
  // count as borrowed and must not outlive their owners.
  EXPECT_EQ(o, five.get());
  EXPECT_EQ(so, x.get());
  EXPECT_EQ(typed, five.get());
  Ref<> bad = T({five.get()});
  EXPECT_EQ(getargs_tuple(bad, "S", &so), 0);
  expect_error(TypeError, "argument 1: expected string, int found");
  Ref<> sargs = T({x.get()});
  EXPECT_EQ(getargs_tuple(sargs, "O!", &ListType, &typed), 0);
  expect_error(TypeError, "argument 1: expected list, string found");

  int converted = 0;
  // The tuple is named for its failure with "S"; its int 5 suits this converter, which stores 5 *
  // 10 = 50.
  ASSERT_EQ(getargs_tuple(bad, "O&", accept_positive, &converted), 1);
  EXPECT_EQ(converted, 50);
  Ref<> minus = I(-1);
  Ref<> margs = T({minus.get()});
  // The refusal leaves no error behind, and the parser can't know what the converter wanted, so it
  // reports "(unspecified)".
  EXPECT_EQ(getargs_tuple(margs, "O&", accept_positive, &converted), 0);
  expect_error(TypeError, "argument 1: expected (unspecified), int found");

  // "O?" consumes its two targets so later units stay aligned.
  Object* odd = nullptr;
  int after = 0;
  Ref<> seven = I(7), nine = I(9);
  Ref<> oargs = T({seven.get(), nine.get()});
  ASSERT_EQ(getargs_tuple(oargs, "O?i", is_odd_int, &odd, &after), 1);
  EXPECT_EQ(odd, seven.get());
  EXPECT_EQ(after, 9);
}

TEST_F(GetargsTest, GroupUnits) {
  int a = 0, b = 0, c = 0;
  const char* s = nullptr;
  Ref<> one = I(1), two = I(2), three = I(3), x = S("x");
  Ref<> pair = T({one.get(), two.get()});
  Ref<> args = T({pair.get(), three.get()});
  // A group uses up one argument but has one target for each unit inside it. The targets are
  // listed flat: a and b come from the pair, c from the second argument.
  ASSERT_EQ(getargs_tuple(args, "(ii)i", &a, &b, &c), 1);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(c, 3);

  Ref<> triple = T({one.get(), two.get(), three.get()});
  Ref<> targs = T({triple.get()});
  // The group's length must match exactly; a third item is an error and isn't ignored.
  EXPECT_EQ(getargs_tuple(targs, "(ii)", &a, &b), 0);
  expect_error(TypeError, "argument 1: expected 2-tuple, 3-tuple found");
  Ref<> iargs = T({one.get()});
  // An argument that isn't a tuple is named by its type instead of by a length.
  EXPECT_EQ(getargs_tuple(iargs, "(ii)", &a, &b), 0);
  expect_error(TypeError, "argument 1: expected 2-tuple, int found");

  // The path to a failing item inside nested groups, 0-based per level.
  Ref<> inner = T({one.get(), two.get()});
  Ref<> outer = T({inner.get(), three.get()});
  Ref<> nargs = T({x.get(), outer.get()});
  // Argument 2 is outer, its item 0 is inner, and inner's item 1 is the int 2, which meets the "s"
  // in "(is)". Arguments are counted from 1, but items from 0.
  EXPECT_EQ(getargs_tuple(nargs, "s((is)i):f", &s, &a, &s, &c), 0);
  expect_error(TypeError, "f, argument 2, item 0, item 1: expected string, int found");
}

TEST_F(GetargsTest, VaListForm) {
  // Wraps the va_list form in a variadic lambda, as a caller with its own "..." would. The lambda
  // starts the list and also ends it, after the parse has read the targets.
  auto parse = [](Object* args, const char* format, ...) {
    va_list va;
    va_start(va, format);
    int r = getargs_tuple_va(args, format, va);
    va_end(va);
    return r;
  };
  int a = 0;
  const char* s = nullptr;
  Ref<> one = I(11), x = S("x");
  Ref<> args = T({one.get(), x.get()});
  ASSERT_EQ(parse(args, "is", &a, &s), 1);
  EXPECT_EQ(a, 11);
  EXPECT_STREQ(s, "x");
  EXPECT_EQ(parse(args, "ii", &a, &a), 0);
  expect_error(TypeError, "illegal argument type for built-in operation");
}

// --- Keyword parsing -----------------------------------------------------------------

class KeywordTest : public CoreTest {
 protected:
  // The names stand in the order of the format's units, and the null pointer ends the list.
  const char* const names[4] = {"a", "b", "c", nullptr};
  int a = -1, b = -1, c = -1;
  Ref<> one = I(1), two = I(2), three = I(3), four = I(4);
};

TEST_F(KeywordTest, PositionalAndKeywords) {
  Ref<> args = T({one.get()});
  Ref<> kw = make_dict();
  dict_set_text(kw, "c", three);
  // The positional 1 fills a and the keyword fills c. b lies between them and was not given, so it
  // keeps its -1.
  ASSERT_EQ(getargs_keywords(args, kw, "i|ii:f", names, &a, &b, &c), 1);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, -1);
  EXPECT_EQ(c, 3);
  Ref<> none = T({});
  Ref<> kw2 = make_dict();
  // A required parameter may come by keyword: a has no "|" before it, yet the empty tuple is
  // accepted.
  dict_set_text(kw2, "a", two);
  dict_set_text(kw2, "b", four);
  ASSERT_EQ(getargs_keywords(none, kw2, "i|ii:f", names, &a, &b, &c), 1);
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 4);
  // A null dictionary means that no keywords were passed.
  ASSERT_EQ(getargs_keywords(args, nullptr, "i|ii:f", names, &a, &b, &c), 1);
}

TEST_F(KeywordTest, Errors) {
  Ref<> args = T({one.get()});
  Ref<> kw = make_dict();
  dict_set_text(kw, "a", two);
  // The first positional argument already supplies a, so the keyword of the same name is a
  // conflict and doesn't override it.
  EXPECT_EQ(getargs_keywords(args, kw, "i|ii:f", names, &a, &b, &c), 0);
  expect_error(TypeError, "keyword parameter a redefined");

  Ref<> none = T({});
  Ref<> kwb = make_dict();
  dict_set_text(kwb, "b", two);
  // b was passed, but the required a was not. The count in the message covers the positional
  // arguments alone, hence "0 given" despite the keyword.
  EXPECT_EQ(getargs_keywords(none, kwb, "i|ii:f", names, &a, &b, &c), 0);
  expect_error(TypeError, "f requires at least 1 argument; 0 given");

  Ref<> kwd = make_dict();
  dict_set_text(kwd, "d", two);
  EXPECT_EQ(getargs_keywords(args, kwd, "i|ii:f", names, &a, &b, &c), 0);
  expect_error(TypeError, "d is an invalid keyword argument for this function");

  Ref<> kws = make_dict();
  dict_set_text(kws, "b", two);
  const char* s;
  // A bad keyword value is reported by its place in the name list: b is second, so the message
  // says argument 2 although one positional argument was passed.
  EXPECT_EQ(getargs_keywords(args, kws, "i|si:f", names, &a, &s, &c), 0);
  expect_error(TypeError, "f, argument 2: expected string, int found");

  Ref<> four_args = T({one.get(), two.get(), three.get(), four.get()});
  EXPECT_EQ(getargs_keywords(four_args, nullptr, "i|ii:f", names, &a, &b, &c), 0);
  expect_error(TypeError, "f requires at most 3 arguments; 4 given");

  // Groups aren't supported together with keywords and are refused as a fault of the format.
  EXPECT_EQ(getargs_keywords(args, nullptr, "(ii)", names, &a, &b), 0);
  expect_error(SystemError, "tuple found in format when using keyword arguments");
  EXPECT_EQ(getargs_keywords(one, nullptr, "i", names, &a), 0);
  expect_error(SystemError, "new style getargs format but argument is not a tuple");
  Ref<> notdict = make_list(0);
  EXPECT_EQ(getargs_keywords(args, notdict, "i", names, &a), 0);
  expect_error(SystemError, "non-dictionary object received when keyword dictionary expected");

  // Two names for a format of three units. The mismatch is the calling code's mistake, so it gives
  // a SystemError although the arguments themselves would fit.
  const char* const short_names[] = {"a", "b", nullptr};
  EXPECT_EQ(getargs_keywords(args, kwb, "i|ii", short_names, &a, &b, &c), 0);
  expect_error(SystemError, "number of items in format string and keyword list do not match");
}

// --- mkvalue --------------------------------------------------------------------------------

TEST_F(MkvalueTest, Shapes) {
  // The number of items at the top level decides the shape: none gives None, one gives the bare
  // object, and several give a tuple.
  Ref<> v = mkvalue("");
  EXPECT_EQ(v.get(), None);
  Ref<> i = mkvalue("i", 5);
  ASSERT_TRUE(i && is_int(i));
  EXPECT_EQ(int_value(i), 5);
  // Parentheses are the way to get a tuple of one item, since "i" alone yields the int.
  Ref<> t1 = mkvalue("(i)", 5);
  ASSERT_TRUE(t1 && is_tuple(t1));
  EXPECT_EQ(tuple_len(t1), 1);
  Ref<> t2 = mkvalue("i,i", 1, 2);
  ASSERT_TRUE(t2 && is_tuple(t2));
  EXPECT_EQ(tuple_len(t2), 2);
  // Spaces, colons, tabs and commas just separate the codes and add no items, so four values make
  // a tuple of four.
  Ref<> t3 = mkvalue("i i:i\ti", 1, 2, 3, 4);
  ASSERT_TRUE(t3 && is_tuple(t3));
  EXPECT_EQ(tuple_len(t3), 4);
  Ref<> l = mkvalue("[]");
  ASSERT_TRUE(l && is_list(l));
  EXPECT_EQ(list_len(l), 0);
  Ref<> e = mkvalue("()");
  ASSERT_TRUE(e && is_tuple(e));
  EXPECT_EQ(tuple_len(e), 0);
  Ref<> d = mkvalue("{s:i}", "k", 7);
  ASSERT_TRUE(d && is_dict(d));
  EXPECT_EQ(dict_size(d), 1);
  EXPECT_EQ(int_value(dict_get_text(d, "k")), 7);
  Ref<> d2 = mkvalue("{s:i,s:s}", "a", 1, "b", "x");
  ASSERT_TRUE(d2 && is_dict(d2));
  EXPECT_EQ(dict_size(d2), 2);
  Ref<> nested = mkvalue("[i(ss)]", 1, "a", "b");
  ASSERT_TRUE(nested && is_list(nested));
  ASSERT_EQ(list_len(nested), 2);
  EXPECT_TRUE(is_tuple(list_item(nested, 1)));
  // A size of 0 with a real pointer gives an empty string. None comes from a null pointer, not
  // from a zero length.
  Ref<> empty_str = mkvalue("(s#)", "", 0);
  ASSERT_TRUE(empty_str && is_tuple(empty_str));
  ASSERT_EQ(tuple_len(empty_str), 1);
  EXPECT_EQ(text_of(tuple_item(empty_str, 0)), "");
  // The comma before the closing parenthesis adds no second item.
  Ref<> trailing = mkvalue("(i,)", 1);
  ASSERT_TRUE(trailing && is_tuple(trailing));
  EXPECT_EQ(tuple_len(trailing), 1);
}

TEST_F(MkvalueTest, Codes) {
  // Small integers and characters are promoted to int in a variadic call, so "b", "h" and "c" can
  // be given ints. The cast gives "l" the 32-bit value it expects.
  Ref<> t = mkvalue("(bhilc)", 1, 2, 3, int32_t(-4), 'A');
  ASSERT_TRUE(t && is_tuple(t));
  EXPECT_EQ(int_value(tuple_item(t, 0)), 1);
  EXPECT_EQ(int_value(tuple_item(t, 3)), -4);
  EXPECT_EQ(text_of(tuple_item(t, 4)), "A");
  // A float is promoted to double in a variadic call, so "f" and "d" are passed the same way.
  Ref<> f = mkvalue("(df)", 1.5, 2.5);
  ASSERT_TRUE(f && is_tuple(f));
  EXPECT_EQ(float_value(tuple_item(f, 0)), 1.5);
  EXPECT_EQ(float_value(tuple_item(f, 1)), 2.5);
  Ref<> s = mkvalue("s", "hello");
  EXPECT_EQ(text_of(s), "hello");
  Ref<> sn = mkvalue("s#", "a\0b", 3);
  ASSERT_TRUE(sn && is_string(sn));
  EXPECT_EQ(str_size(sn), 3);
  // A variadic call has no parameter types to convert to, so the casts spell out the pointer type.
  // A null pointer becomes None for "s" as well as "z", and the "#" forms still use up their
  // length, which keeps the following arguments aligned.
  Ref<> nulls = mkvalue("(szs#z#)", (const char*)nullptr, (const char*)nullptr,
                        (const char*)nullptr, 0, (const char*)nullptr, 0);
  ASSERT_TRUE(nulls && is_tuple(nulls));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(tuple_item(nulls, i), None);
}

TEST_F(MkvalueTest, ObjectCodes) {
  Ref<> x = S("x");
  // "O" must return the same object with one more reference, so the count is compared with its
  // value before the call.
  int32_t before = x->refcount;
  Ref<> o = mkvalue("O", x.get());
  EXPECT_EQ(o.get(), x.get());
  EXPECT_EQ(x->refcount, before + 1);
  Ref<> so = mkvalue("S", x.get());
  EXPECT_EQ(so.get(), x.get());
  EXPECT_FALSE(mkvalue("O", (Object*)nullptr));
  expect_error(SystemError, "NULL object passed to mkvalue");
  // An error that is already pending must survive. A caller can then pass a failed call's null
  // result straight in and still see the first cause, here the KeyError, in place of the general
  // NULL message.
  error_set_text(KeyError, "pending");
  EXPECT_FALSE(mkvalue("(iO)", 1, (Object*)nullptr));
  expect_error(KeyError, "pending");
  static int payload = 41;
  // Naming the type turns the lambda into a plain function pointer before it goes through the
  // variadic call. The converter receives &payload and builds 41 + 1 = 42.
  mkvalue_converter conv = [](void* p) -> Ref<> { return make_int(*static_cast<int*>(p) + 1); };
  Ref<> c = mkvalue("O&", conv, &payload);
  ASSERT_TRUE(c && is_int(c));
  EXPECT_EQ(int_value(c), 42);
}

TEST_F(MkvalueTest, FormatErrors) {
  EXPECT_FALSE(mkvalue("q", 1));
  expect_error(SystemError, "bad format char passed to mkvalue");
  // The format ends before the group is closed. The list form below gives the same message.
  EXPECT_FALSE(mkvalue("(i", 1));
  expect_error(SystemError, "unmatched paren in format");
  EXPECT_FALSE(mkvalue("[i", 1));
  expect_error(SystemError, "unmatched paren in format");
  EXPECT_FALSE(mkvalue("(i]", 1));
  expect_error(SystemError, nullptr);
}

// --- Calls with formats ---------------------------------------------------------------

using coretest::echo_entry;

TEST_F(MkvalueTest, CallWithFormat) {
  Ref<> f = make_builtin(&echo_entry, nullptr);
  ASSERT_TRUE(f);
  // The format must build a tuple, as its items become the arguments.
  Ref<> r = call_with_format(f, "(is)", 3, "x");
  ASSERT_TRUE(r && is_tuple(r));
  EXPECT_EQ(tuple_len(r), 2);
  // "i" builds a bare int and isn't wrapped for the caller; a call with one argument needs "(i)".
  EXPECT_FALSE(call_with_format(f, "i", 3));
  expect_error(TypeError, "argument list must be a tuple");
  // An empty format builds None, which is no tuple either. A call without arguments needs "()".
  EXPECT_FALSE(call_with_format(f, ""));
  expect_error(TypeError, "argument list must be a tuple");
  Ref<> l = make_list(0);
  Ref<> a = call_method_with_format(l, "append", "(i)", 9);
  ASSERT_TRUE(a);
  // The length shows that the method ran on l itself.
  EXPECT_EQ(list_len(l), 1);
  EXPECT_FALSE(call_method_with_format(l, "nosuch", "()"));
  expect_error(AttributeError, nullptr);
}

// --- init_module ------------------------------------------------------------------------

Ref<> triple_it(Object*, Object* args) {
  int i;
  // getargs_tuple has set the error by the time it returns 0, so an empty result is enough to pass
  // the failure on.
  if (!getargs_tuple(args, "i", &i)) return nullptr;
  return make_int(3 * i);
}
// ARGS_AS_TUPLE matters here: triple_it parses with getargs_tuple, which rejects anything but a
// tuple. The entry with the null name ends the table.
const MethodEntry test_methods[] = {
    {"triple", triple_it, ARGS_AS_TUPLE, "triple(i) -> 3*i"},
    {nullptr, nullptr, 0, nullptr},
};

TEST_F(MkvalueTest, InitModule) {
  // An earlier test in the same process may have set up the module table already, so it is created
  // only when absent. init_module needs it to register the module.
  if (!module_table()) initimport();
  Object* m = init_module("coretestmod", test_methods, "Module for tests.", nullptr, API_VERSION);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(is_module(m));
  EXPECT_EQ(dict_get_text(module_table(), "coretestmod"), m);
  Object* d = module_dict(m);
  // The table's functions are entered in the module's dictionary under their names, as built-in
  // objects.
  Object* f = dict_get_text(d, "triple");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(is_builtin(f));
  EXPECT_EQ(text_of(dict_get_text(d, "__doc__")), "Module for tests.");
  Ref<> r = call_with_format(f, "(i)", 5);
  ASSERT_TRUE(r && is_int(r));
  EXPECT_EQ(int_value(r), 15);
  // Re-initialisation finds the same module.
  testing::internal::CaptureStderr();
  Object* again = init_module("coretestmod", test_methods, nullptr, nullptr, API_VERSION);
  // The version passed matches, so nothing may be printed, and the second call must return the
  // existing module instead of a new one.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(again, m);
}

TEST_F(MkvalueTest, InitModuleVersionMismatchWarns) {
  if (!module_table()) initimport();
  testing::internal::CaptureStderr();
  // A differing version is a warning, not a failure: the text goes to standard error and the
  // module is still created.
  Object* m = init_module("oldmod", test_methods, nullptr, nullptr, 1005);
  std::string err = testing::internal::GetCapturedStderr();
  // The whole text is compared, including the current version 1006, so raising the API version
  // means changing this string as well.
  EXPECT_EQ(err,
            "WARNING: Quelm C API version mismatch for module oldmod:\n"
            "  This Quelm has API version 1006, module oldmod has version 1005.\n");
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(is_module(m));
}

TEST_F(MkvalueTest, ModuleTableReplacesNonModules) {
  if (!module_table()) initimport();
  Ref<> junk = I(3);
  // Puts an int where a module is expected, so the lookup by name succeeds but finds the wrong
  // kind of object.
  ASSERT_EQ(dict_set_text(module_table(), "notamodule", junk), 0);
  Ref<> m = get_or_create_module("notamodule");
  ASSERT_TRUE(m);
  EXPECT_TRUE(is_module(m));
  EXPECT_EQ(dict_get_text(module_table(), "notamodule"), m.get());
  // The replacement was stored in the table, so a second request must find it and not create
  // another.
  Ref<> again = get_or_create_module("notamodule");
  EXPECT_EQ(again.get(), m.get());
}

}  // namespace
}  // namespace quelm
