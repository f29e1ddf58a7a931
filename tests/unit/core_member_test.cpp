// Unit tests of member tables: reading every field kind, stores with their
// conversions and truncation, the read-only and delete rules, and the
// "__members__" name list.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "core/error.h"
#include "core/member.h"
#include "core_test_support.h"
#include "objects/floatobject.h"
#include "objects/intobject.h"
#include "objects/listobject.h"
#include "objects/longobject.h"
#include "objects/stringobject.h"

namespace quelm {
namespace {

using coretest::CoreTest;
using coretest::expect_error;
using coretest::I;
using coretest::S;
using coretest::text_of;

// Gives the table below one field for each storage kind. A tests reads text through a pointer kept
// in the record, while inplace holds its characters inside the record. obj is the one field that
// owns something: a reference that TearDown gives back.
struct Record {
  int16_t s16;
  int32_t i32;
  int32_t l32;
  float f;
  double d;
  const char* text;
  Object* obj;
  char ch;
  signed char sb;
  unsigned char ub;
  uint16_t u16;
  uint32_t u32;
  uint32_t ul32;
  char inplace[8];
  int32_t frozen;
};

#define OFF(field) static_cast<int>(offsetof(Record, field))

// The entry with a null name ends the table, so it has to stay last. Sixteen named entries come
// before it, and MembersListIsSorted checks that number, so a new entry means a new count there.
// "weird" carries code 99, which both get and set must refuse.
const MemberEntry record_members[] = {
    {"s16", MEMBER_SHORT, OFF(s16), 0},
    {"i32", MEMBER_INT, OFF(i32), 0},
    {"l32", MEMBER_LONG, OFF(l32), 0},
    {"f", MEMBER_FLOAT, OFF(f), 0},
    {"d", MEMBER_DOUBLE, OFF(d), 0},
    {"text", MEMBER_STRING, OFF(text), 0},
    {"obj", MEMBER_OBJECT, OFF(obj), 0},
    {"ch", MEMBER_CHAR, OFF(ch), 0},
    {"sb", MEMBER_BYTE, OFF(sb), 0},
    {"ub", MEMBER_UBYTE, OFF(ub), 0},
    {"u16", MEMBER_USHORT, OFF(u16), 0},
    {"u32", MEMBER_UINT, OFF(u32), 0},
    {"ul32", MEMBER_ULONG, OFF(ul32), 0},
    {"inplace", MEMBER_STRING_INPLACE, OFF(inplace), 0},
    {"frozen", MEMBER_INT, OFF(frozen), MEMBER_READONLY},
    {"weird", 99, OFF(i32), 0},
    {nullptr, 0, 0, 0},
};

// Every test gets a freshly filled record, so one test's stores can't reach another. get and set
// hand the record's address straight to the member functions.
class MemberTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // Record has no constructor, so the bytes are cleared before the fields are filled.
    std::memset(&r, 0, sizeof r);
    r.s16 = -2;
    r.i32 = 123456;
    r.l32 = -7;
    r.f = 0.25f;
    r.d = 1.5;
    r.text = "hello";
    r.obj = nullptr;
    r.ch = 'q';
    r.sb = -3;
    // 250 doesn't fit a signed byte, where it would read back as -6. The same goes for 65535 in
    // u16, which would read as -1, so a mix-up of signed and unsigned codes shows.
    r.ub = 250;
    r.u16 = 65535;
    r.u32 = 0x80000000u;
    r.ul32 = 0xFFFFFFFFu;
    std::strcpy(r.inplace, "abc");
    r.frozen = 9;
  }
  // Releases whatever reference a test left in the record. Tests that never store an object leave
  // obj null, so the release has to accept null.
  void TearDown() override {
    xdecref(r.obj);
    CoreTest::TearDown();
  }
  Ref<> get(const char* name) { return member_get(&r, record_members, name); }
  // Passing a null v asks for the member to be deleted. The result is 0 on success and -1 with an
  // error set.
  int set(const char* name, Object* v) { return member_set(&r, record_members, name, v); }
  Record r;
};

TEST_F(MemberTest, ReadsEveryKind) {
  struct IntCase {
    const char* name;
    int32_t expected;
  };
  // A MEMBER_UINT value comes back as a plain int with the same bits, so 0x80000000 reads as
  // INT32_MIN instead of 2147483648.
  for (const IntCase& c : {IntCase{"s16", -2}, IntCase{"i32", 123456}, IntCase{"l32", -7},
                           IntCase{"sb", -3}, IntCase{"ub", 250}, IntCase{"u16", 65535},
                           IntCase{"u32", INT32_MIN}, IntCase{"frozen", 9}}) {
    Ref<> v = get(c.name);
    ASSERT_TRUE(v && is_int(v)) << c.name;
    EXPECT_EQ(int_value(v), c.expected) << c.name;
  }
  Ref<> f = get("f");
  ASSERT_TRUE(f && is_float(f));
  EXPECT_EQ(float_value(f), 0.25);
  Ref<> d = get("d");
  ASSERT_TRUE(d && is_float(d));
  EXPECT_EQ(float_value(d), 1.5);
  EXPECT_EQ(text_of(get("text")), "hello");
  EXPECT_EQ(text_of(get("ch")), "q");
  EXPECT_EQ(text_of(get("inplace")), "abc");
  // MEMBER_ULONG differs from MEMBER_UINT: it yields a long, so 0xFFFFFFFF keeps its value
  // 4294967295 and doesn't turn into -1.
  Ref<> ul = get("ul32");
  ASSERT_TRUE(ul && is_long(ul));
  Ref<> expected = long_from_unsigned(0xFFFFFFFFu);
  EXPECT_EQ(long_compare(ul, expected), 0);
  // A null object pointer reads as None, not as a failure, and the null text pointer below does
  // the same.
  Ref<> none = get("obj");
  EXPECT_EQ(none.get(), None);
  r.text = nullptr;
  Ref<> none2 = get("text");
  EXPECT_EQ(none2.get(), None);
}

TEST_F(MemberTest, UnknownNamesAndCodes) {
  EXPECT_FALSE(get("nosuch"));
  expect_error(AttributeError, "nosuch");
  Ref<> one = I(1);
  EXPECT_EQ(set("nosuch", one), -1);
  expect_error(AttributeError, "nosuch");
  EXPECT_FALSE(get("weird"));
  expect_error(SystemError, "bad memberlist type");
  EXPECT_EQ(set("weird", one), -1);
  expect_error(SystemError, "bad memberlist type");
  // An inplace string can be read but not stored. The refusal is the one for an unknown code, not
  // the readonly error that "text" gives.
  Ref<> s = S("xyz");
  EXPECT_EQ(set("inplace", s), -1);
  expect_error(SystemError, "bad memberlist type");
}

TEST_F(MemberTest, MembersListIsSorted) {
  // No table entry has this name; member_get answers it itself with a list of the table's names.
  Ref<> names = get("__members__");
  ASSERT_TRUE(names && is_list(names));
  ASSERT_EQ(list_len(names), 16);
  // Strictly less, so a duplicate name would fail as well as a wrong order.
  for (int i = 1; i < list_len(names); ++i)
    EXPECT_LT(text_of(list_item(names, i - 1)), text_of(list_item(names, i)));
  // "__members__" would sort before "ch", since an underscore precedes the lowercase letters, so
  // this also shows that the list leaves it out.
  EXPECT_EQ(text_of(list_item(names, 0)), "ch");
  Ref<> direct = member_names(record_members);
  ASSERT_TRUE(direct);
  EXPECT_EQ(list_len(direct), 16);
  const MemberEntry empty[] = {{nullptr, 0, 0, 0}};
  Ref<> none = member_names(empty);
  ASSERT_TRUE(none && is_list(none));
  EXPECT_EQ(list_len(none), 0);
}

TEST_F(MemberTest, ReadOnlyAndDeleteRules) {
  Ref<> one = I(1);
  EXPECT_EQ(set("frozen", one), -1);
  expect_error(TypeError, "readonly attribute");
  // "text" has no MEMBER_READONLY flag in the table. Its kind alone makes it readonly, with the
  // same error as the flagged "frozen".
  Ref<> s = S("x");
  EXPECT_EQ(set("text", s), -1);
  expect_error(TypeError, "readonly attribute");
  EXPECT_EQ(set("i32", nullptr), -1);
  expect_error(TypeError, "can't delete numeric/char attribute");
  EXPECT_EQ(set("ch", nullptr), -1);
  expect_error(TypeError, "can't delete numeric/char attribute");
  // The refused delete must leave the old number in place.
  EXPECT_EQ(r.i32, 123456);
}

TEST_F(MemberTest, ObjectMembers) {
  Ref<> v = S("payload");
  // v itself holds a reference, so the checks compare with this starting count instead of a fixed
  // number.
  int32_t before = v->refcount;
  ASSERT_EQ(set("obj", v), 0);
  EXPECT_EQ(r.obj, v.get());
  EXPECT_EQ(v->refcount, before + 1);
  Ref<> got = get("obj");
  EXPECT_EQ(got.get(), v.get());
  // Drops the reference that get handed out; otherwise the count checked after the next store
  // would be one too high.
  got.reset();
  Ref<> w = I(5);
  ASSERT_EQ(set("obj", w), 0);
  // Overwriting the member must release the object it held before.
  EXPECT_EQ(v->refcount, before);
  // Unlike a number, an object member can be deleted: the field becomes null and the call
  // succeeds.
  ASSERT_EQ(set("obj", nullptr), 0);
  EXPECT_EQ(r.obj, nullptr);
  Ref<> none = get("obj");
  EXPECT_EQ(none.get(), None);
}

TEST_F(MemberTest, IntegerStoresTruncate) {
  // 0x12345 is 74565. A 16-bit field keeps the low four hex digits, 0x2345 or 9029, and no
  // overflow error is raised.
  Ref<> big = I(0x12345);
  ASSERT_EQ(set("s16", big), 0);
  EXPECT_EQ(r.s16, 0x2345);
  ASSERT_EQ(set("u16", big), 0);
  EXPECT_EQ(r.u16, 0x2345);
  // 0x1FF keeps its low byte 0xFF, which is 255 in the unsigned field and -1 in the signed one.
  Ref<> b = I(0x1FF);
  ASSERT_EQ(set("ub", b), 0);
  EXPECT_EQ(r.ub, 0xFF);
  ASSERT_EQ(set("sb", b), 0);
  EXPECT_EQ(r.sb, -1);
  Ref<> neg = I(-1);
  ASSERT_EQ(set("u32", neg), 0);
  EXPECT_EQ(r.u32, 0xFFFFFFFFu);
  ASSERT_EQ(set("i32", neg), 0);
  EXPECT_EQ(r.i32, -1);
  ASSERT_EQ(set("l32", big), 0);
  EXPECT_EQ(r.l32, 0x12345);
  // A float is refused outright, not cut down to 2.
  Ref<> f = make_float(2.5);
  EXPECT_EQ(set("i32", f), -1);
  expect_error(TypeError, "illegal argument type for built-in operation");
  Ref<> s = S("1");
  EXPECT_EQ(set("s16", s), -1);
  expect_error(TypeError, "illegal argument type for built-in operation");
}

TEST_F(MemberTest, FloatStores) {
  Ref<> two = I(2);
  ASSERT_EQ(set("f", two), 0);
  EXPECT_EQ(r.f, 2.0f);
  ASSERT_EQ(set("d", two), 0);
  EXPECT_EQ(r.d, 2.0);
  // 0.125 is a power of two and so exact in binary, which makes the equality check valid.
  Ref<> x = make_float(0.125);
  ASSERT_EQ(set("d", x), 0);
  EXPECT_EQ(r.d, 0.125);
  Ref<> s = S("x");
  EXPECT_EQ(set("d", s), -1);
  expect_error(TypeError, "illegal argument type for built-in operation");
}

TEST_F(MemberTest, CharStores) {
  Ref<> x = S("x");
  ASSERT_EQ(set("ch", x), 0);
  EXPECT_EQ(text_of(get("ch")), "x");
  Ref<> xy = S("xy");
  EXPECT_EQ(set("ch", xy), -1);
  expect_error(TypeError, "illegal argument type for built-in operation");
  // An int isn't taken as a character code; a char member wants a string of length one.
  Ref<> one = I(1);
  EXPECT_EQ(set("ch", one), -1);
  expect_error(TypeError, "illegal argument type for built-in operation");
}

TEST_F(MemberTest, UnsignedLongStores) {
  Ref<> seven = I(7);
  ASSERT_EQ(set("ul32", seven), 0);
  EXPECT_EQ(r.ul32, 7u);
  // 0xFFFFFFF0 is 4294967280, beyond a 32-bit int, so it has to arrive as a long. The field takes
  // both kinds, as the int 7 above shows.
  Ref<> big = long_from_unsigned(0xFFFFFFF0u);
  ASSERT_EQ(set("ul32", big), 0);
  EXPECT_EQ(r.ul32, 0xFFFFFFF0u);
  Ref<> f = make_float(1.0);
  EXPECT_EQ(set("ul32", f), -1);
  expect_error(TypeError, "illegal argument type for built-in operation");
}

}  // namespace
}  // namespace quelm
