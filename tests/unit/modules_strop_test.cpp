// Unit tests of the "strop" module: splitting with and without separators
// and limits, joining, find and rfind, strip and case functions (including
// returning the argument itself when nothing changes), atoi/atol/atof with
// their error texts, maketrans and translate, and the class strings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "objects/dictobject.h"
#include "objects/floatobject.h"
#include "objects/intobject.h"
#include "objects/listobject.h"
#include "objects/longobject.h"
#include "objects/methodobject.h"
#include "objects/moduleobject.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"
#include "modules/stropmodule.h"
#include "runtime/import.h"
#include "core_test_support.h"
#include "modules_test_support.h"

namespace quelm {
namespace {

class StropTest : public moduletest::ModuleTableSuite {
 protected:
  static void SetUpTestSuite() {
    open_module_table();
    // ASSERT failures inside open_module_table only leave that helper, so without this check
    // init_strop would run with no usable module table.
    if (HasFatalFailure()) return;
    init_strop();
  }
  void SetUp() override {
    module_ = get_or_create_module("strop");
    ASSERT_TRUE(module_);
    error_clear();
  }
  void TearDown() override {
    // An error left by a call that seemed to succeed shows up here, and the clear after it keeps
    // it out of the next test.
    EXPECT_EQ(error_current(), nullptr);
    error_clear();
  }
  Object* attr(const char* name) { return dict_get_text(module_dict(module_), name); }
  /// Calls a module function with `args` passed as the calling convention
  /// delivers them (the object itself, a tuple, or null).
  Ref<> call(const char* name, const Ref<>& args_ref) {
    // A one-argument function gets the bare object, as in call("strip", plain); several arguments
    // arrive as one tuple.
    Object* args = args_ref.get();
    Object* f = attr(name);
    EXPECT_TRUE(f && is_builtin(f)) << name;
    if (!f) return nullptr;
    return builtin_function(f)(builtin_self(f), args);
  }
  Ref<> module_;
};

// The size is passed explicitly, so NUL bytes inside the text survive.
Ref<> S(const std::string& s) { return make_string(s.data(), static_cast<int64_t>(s.size())); }
Ref<> I(int32_t v) { return make_int(v); }

Ref<> T(std::initializer_list<Ref<>> items) {
  Ref<> t = make_tuple(static_cast<int64_t>(items.size()));
  int i = 0;
  for (const Ref<>& it : items) tuple_set(t, i++, it);
  return t;
}

constexpr auto text_of = &coretest::string_result;

// A null or non-list result records a failure and yields an empty vector, so a failed call cannot
// pass silently where V{} is expected.
std::vector<std::string> strings_of(const Ref<>& list) {
  std::vector<std::string> out;
  EXPECT_TRUE(list && is_list(list));
  if (!list || !is_list(list)) return out;
  for (int i = 0; i < list_len(list); ++i) out.push_back(std::string(str_view(list_item(list, i))));
  return out;
}

using coretest::expect_error;

using V = std::vector<std::string>;

TEST_F(StropTest, SplitWithoutSeparator) {
  EXPECT_EQ(strings_of(call("split", T({S("")}))), V{});
  EXPECT_EQ(strings_of(call("split", T({S("  a  b  ")}))), (V{"a", "b"}));
  // With a limit of 1 the rest is kept as it stands after the first word, including its leading
  // space.
  EXPECT_EQ(strings_of(call("split", T({S("a b c"), newref(None), I(1)}))), (V{"a", " b c"}));
  // Reaching the limit appends the rest even when it is empty: two words use up the limit of 2,
  // and "" follows.
  EXPECT_EQ(strings_of(call("split", T({S("a b"), newref(None), I(2)}))), (V{"a", "b", ""}));
  // A negative limit gives the same result as 1, not an unlimited split.
  EXPECT_EQ(strings_of(call("split", T({S("a b c"), newref(None), I(-1)}))), (V{"a", " b c"}));
  EXPECT_EQ(strings_of(call("split", T({S("\t x\ny\x0b")}))), (V{"x", "y"}));
  EXPECT_EQ(strings_of(call("split", T({S("   ")}))), V{});
}

TEST_F(StropTest, SplitWithSeparator) {
  EXPECT_EQ(strings_of(call("splitfields", T({S("a,,b"), S(",")}))), (V{"a", "", "b"}));
  EXPECT_EQ(strings_of(call("splitfields", T({S("a,b,c"), S(","), I(1)}))), (V{"a", "b,c"}));
  EXPECT_EQ(strings_of(call("splitfields", T({S("a,b,c"), S(","), I(-5)}))), (V{"a", "b,c"}));
  // Separators do not merge and a trailing one ends an empty field; likewise an empty input gives
  // one empty field here, but none when splitting on whitespace.
  EXPECT_EQ(strings_of(call("splitfields", T({S("a--b--"), S("--")}))), (V{"a", "b", ""}));
  EXPECT_EQ(strings_of(call("splitfields", T({S(""), S(",")}))), (V{""}));
  EXPECT_EQ(strings_of(call("splitfields", T({S(std::string("a\0b", 3)), S(std::string("\0", 1))}))),
            (V{"a", "b"}));
  EXPECT_FALSE(call("splitfields", T({S("abc"), S("")})));
  expect_error(ValueError, "empty separator");
}

TEST_F(StropTest, Join) {
  Ref<> x = S("xyz-unique");
  Ref<> one = make_list(0);
  list_append(one, x);
  Ref<> r = call("join", T({one}));
  // Joining a single string hands back that very object, so identity is compared rather than text.
  EXPECT_EQ(r.get(), x.get());
  EXPECT_EQ(text_of(call("join", T({make_list(0)}))), "");
  EXPECT_EQ(text_of(call("join", T({T({S("a"), S("b"), S("c")})}))), "a b c");
  EXPECT_EQ(text_of(call("joinfields", T({T({S("a"), S("b")}), S("--")}))), "a--b");
  EXPECT_EQ(text_of(call("joinfields", T({T({S(""), S("")}), S("")}))), "");
  EXPECT_FALSE(call("join", T({T({S("a"), I(1)})})));
  expect_error(TypeError, "first argument must be list/tuple of strings");
  // A string is refused as the sequence although it could be indexed like one.
  EXPECT_FALSE(call("join", T({S("ab")})));
  expect_error(TypeError, "first argument must be list/tuple");
}

TEST_F(StropTest, FindAndRfind) {
  auto find = [&](const char* fn, Ref<> args) {
    Ref<> r = call(fn, args);
    EXPECT_TRUE(r && is_int(r));
    // -99 is no expected result in this test, so a failed call cannot match by accident.
    return r && is_int(r) ? int_value(r) : -99;
  };
  // An empty pattern is found at the start position itself, even when 10 lies beyond the length 3.
  EXPECT_EQ(find("find", T({S("abc"), S(""), I(10)})), 10);
  EXPECT_EQ(find("rfind", T({S("abc"), S("")})), 3);
  // A negative start counts from the end: 3 - 1 = 2. One that is still negative, such as -100 + 3,
  // becomes 0.
  EXPECT_EQ(find("find", T({S("abc"), S("c"), I(-1)})), 2);
  EXPECT_EQ(find("find", T({S("abcabc"), S("bc")})), 1);
  EXPECT_EQ(find("find", T({S("abcabc"), S("bc"), I(2)})), 4);
  EXPECT_EQ(find("find", T({S("abc"), S("abcd")})), -1);
  EXPECT_EQ(find("find", T({S("abc"), S("a"), I(-100)})), 0);
  EXPECT_EQ(find("rfind", T({S("abcabc"), S("bc")})), 4);
  // The start bounds where a match may begin: the last "bc" begins at 4, before 5, so there is
  // none.
  EXPECT_EQ(find("rfind", T({S("abcabc"), S("bc"), I(5)})), -1);
  EXPECT_EQ(find("rfind", T({S("abcabc"), S("a"), I(-3)})), 3);
  EXPECT_EQ(find("rfind", T({S("abc"), S("x")})), -1);
  EXPECT_FALSE(call("find", T({S("abc")})));
  // Only the failure matters here; the error must still be cleared or TearDown reports it.
  error_clear();
}

TEST_F(StropTest, StripAndCase) {
  Ref<> plain = S("abc");
  // When nothing changes, these functions return their argument, which callers can see by
  // identity.
  EXPECT_EQ(call("strip", plain).get(), plain.get());
  EXPECT_EQ(call("lstrip", plain).get(), plain.get());
  EXPECT_EQ(call("rstrip", plain).get(), plain.get());
  EXPECT_EQ(text_of(call("strip", S(" \t a b \n"))), "a b");
  EXPECT_EQ(text_of(call("lstrip", S(" \t a b \n"))), "a b \n");
  EXPECT_EQ(text_of(call("rstrip", S(" \t a b \n"))), " \t a b");
  EXPECT_EQ(text_of(call("strip", S("   "))), "");
  EXPECT_EQ(call("lower", plain).get(), plain.get());
  Ref<> upper = S("ABC");
  EXPECT_EQ(call("upper", upper).get(), upper.get());
  // Bytes above 127 pass through the case functions untouched.
  EXPECT_EQ(text_of(call("lower", S("HeLLo 1\xc9"))), "hello 1\xc9");
  EXPECT_EQ(text_of(call("upper", S("HeLLo 1\xe9"))), "HELLO 1\xe9");
  EXPECT_EQ(text_of(call("swapcase", S("HeLLo"))), "hEllO");
  EXPECT_EQ(text_of(call("capitalize", S("hELLO wORLD"))), "Hello world");
  Ref<> cap = S("Hello");
  EXPECT_EQ(call("capitalize", cap).get(), cap.get());
  EXPECT_EQ(text_of(call("lower", S(std::string("A\0B", 3)))), std::string("a\0b", 3));
}

TEST_F(StropTest, Atoi) {
  auto atoi = [&](Ref<> args) {
    Ref<> r = call("atoi", args);
    EXPECT_TRUE(r && is_int(r));
    return r && is_int(r) ? int_value(r) : -99;
  };
  EXPECT_EQ(atoi(S(" 12 ")), 12);
  EXPECT_EQ(atoi(T({S("0x1f"), I(16)})), 31);
  EXPECT_EQ(atoi(T({S("1f"), I(16)})), 31);
  // Base 0 takes the base from the prefix: a leading 0 means octal, so 010 is 8.
  EXPECT_EQ(atoi(T({S("010"), I(0)})), 8);
  // With the 0x prefix all 32 bits may be used, and the pattern of ones reads as -1; decimal
  // 2147483648 is refused below.
  EXPECT_EQ(atoi(T({S("0xffffffff"), I(0)})), -1);
  EXPECT_EQ(atoi(S("-2147483648")), INT32_MIN);
  EXPECT_EQ(atoi(S("-12")), -12);
  EXPECT_EQ(atoi(T({S("z"), I(36)})), 35);
  EXPECT_FALSE(call("atoi", S("2147483648")));
  expect_error(ValueError, "atoi() literal too large: 2147483648");
  // The message quotes the text from after the leading blanks.
  EXPECT_FALSE(call("atoi", S("  12a")));
  expect_error(ValueError, "invalid literal for atoi(): 12a");
  EXPECT_FALSE(call("atoi", T({S("1"), I(1)})));
  expect_error(ValueError, "invalid base for atoi()");
  EXPECT_FALSE(call("atoi", T({S("1"), I(37)})));
  expect_error(ValueError, "invalid base for atoi()");
  EXPECT_FALSE(call("atoi", S("   ")));
  expect_error(ValueError, "empty string for atoi()");
  // The message quotes at most 200 characters of the input, so the offending x at index 300 does
  // not appear in it.
  std::string longtext(300, '7');
  longtext += "x";
  EXPECT_FALSE(call("atoi", S(longtext)));
  expect_error(ValueError, ("invalid literal for atoi(): " + std::string(200, '7')).c_str());
}

TEST_F(StropTest, AtolAndAtof) {
  // Base 0 accepts the trailing L, whereas the default base rejects it further down.
  Ref<> r = call("atol", T({S("123L"), I(0)}));
  ASSERT_TRUE(r && is_long(r));
  EXPECT_EQ(text_of(long_to_text(r, 10)), "123L");
  r = call("atol", S(" -123456789012345678901234567890 "));
  ASSERT_TRUE(r && is_long(r));
  EXPECT_EQ(text_of(long_to_text(r, 10)), "-123456789012345678901234567890L");
  r = call("atol", T({S("0x10"), I(0)}));
  ASSERT_TRUE(r);
  EXPECT_EQ(text_of(long_to_text(r, 10)), "16L");
  EXPECT_FALSE(call("atol", S("123L")));
  expect_error(ValueError, "invalid literal for atol(): 123L");
  EXPECT_FALSE(call("atol", T({S("1"), I(99)})));
  expect_error(ValueError, "invalid base for atol()");
  EXPECT_FALSE(call("atol", S("")));
  expect_error(ValueError, "empty string for atol()");
  Ref<> f = call("atof", S(" 2.5 "));
  ASSERT_TRUE(f && is_float(f));
  EXPECT_EQ(float_value(f), 2.5);
  // Underflow quietly gives zero, while overflow, as in 1e999, is an error.
  f = call("atof", S("1e-400"));
  ASSERT_TRUE(f);
  EXPECT_EQ(float_value(f), 0.0);
  EXPECT_FALSE(call("atof", S("1e999")));
  expect_error(ValueError, "atof() literal too large: 1e999");
  EXPECT_FALSE(call("atof", S("")));
  expect_error(ValueError, "empty string for atof()");
  EXPECT_FALSE(call("atof", S("1.5q")));
  expect_error(ValueError, "invalid literal for atof(): 1.5q");
}

TEST_F(StropTest, MaketransAndTranslate) {
  Ref<> identity = call("maketrans", make_tuple(0));
  ASSERT_TRUE(identity && is_string(identity));
  ASSERT_EQ(str_size(identity), 256);
  // The cast matters where char is signed: bytes from 128 up would otherwise compare as negative
  // numbers.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(static_cast<unsigned char>(str_chars(identity)[i]), i);
  EXPECT_FALSE(call("maketrans", T({S("ab"), S("xyz")})));
  expect_error(ValueError, "maketrans arguments must have same length");
  Ref<> table = call("maketrans", T({S("aba"), S("xyz")}));
  ASSERT_TRUE(table);
  EXPECT_EQ(str_chars(table)['a'], 'z');  // a later repeat wins
  EXPECT_EQ(str_chars(table)['b'], 'y');
  EXPECT_EQ(text_of(call("translate", T({S("abc"), identity, S("b")}))), "ac");
  // The table maps a to z and b to y and leaves c alone, so abcab becomes zyczy.
  EXPECT_EQ(text_of(call("translate", T({S("abcab"), table}))), "zyczy");
  EXPECT_EQ(text_of(call("translate", T({S("abcab"), table, S("")}))), "zyczy");
  EXPECT_EQ(text_of(call("translate", T({S("abcab"), table, S("c")}))), "zyzy");
  Ref<> same = S("q");
  Ref<> t2 = call("translate", T({same, identity}));
  // Unlike strip or lower, translate builds a new string even when no character changes.
  EXPECT_NE(t2.get(), same.get());
  EXPECT_FALSE(call("translate", T({S("abc"), S("short")})));
  expect_error(ValueError, "translation table must be 256 characters long");
}

TEST_F(StropTest, ClassStrings) {
  // The order is part of the check: the six characters stand in ascending byte order.
  EXPECT_EQ(std::string(str_view(attr("whitespace"))), "\t\n\x0b\x0c\r ");
  EXPECT_EQ(std::string(str_view(attr("lowercase"))), "abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(std::string(str_view(attr("uppercase"))), "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
}

}  // namespace
}  // namespace quelm
