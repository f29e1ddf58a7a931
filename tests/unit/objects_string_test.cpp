// Unit tests of strings: sharing of the empty and one-character strings,
// the hash algorithm, comparison, representation and printing,
// concatenation, repetition, item and slice edges, append and resize.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/error.h"
#include "core/memory.h"
#include "objects/intobject.h"
#include "objects/stringobject.h"
#include "core_test_support.h"

namespace quelm {
namespace {

// Errors are cleared on both sides of a test, so one left pending cannot affect the next. SetUp
// runs for each test, which means init_standard_exceptions must also succeed when repeated.
class StringObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(init_standard_exceptions(), 0);
    error_clear();
  }
  void TearDown() override { error_clear(); }
};

using coretest::S;

constexpr auto text_of = &coretest::string_result;

using coretest::expect_error;

// The tests call the type's slots directly, so they see the slots' own bounds and type checks
// without any handling in front of them.
const SequenceOps& sq() { return *StringType.sequence; }

// The hash defined for strings, written out independently.
int32_t reference_hash(std::string_view s) {
  // The first byte, shifted left by 7, seeds the hash. Bytes are read as unsigned, so "\xff"
  // counts as 255 rather than -1, and uint32_t makes overflow wrap in a defined way.
  uint32_t x = uint32_t(s.empty() ? 0 : static_cast<unsigned char>(s[0])) << 7;
  for (unsigned char c : s) x = x * 1000003u ^ c;
  x ^= uint32_t(s.size());
  int32_t h = int32_t(x);
  // A hash of -1 is replaced by -2, because -1 marks a hash not yet computed in the string object.
  return h == -1 ? -2 : h;
}

TEST_F(StringObjectTest, SharedEmptyAndCharacters) {
  Ref<> a = make_string("", 0), b = make_string_from_text("");
  EXPECT_EQ(a.get(), b.get());
  Ref<> c = make_string("x", 1), d = make_string_from_text("x");
  EXPECT_EQ(c.get(), d.get());
  // NUL and 255 are the two ends of the byte range. An implementation that indexed its shared
  // characters by a signed char would go wrong at 255.
  char nul = 0;
  Ref<> e = make_string(&nul, 1), f = make_string(&nul, 1);
  EXPECT_EQ(e.get(), f.get());
  EXPECT_EQ(str_size(e), 1);
  char hi = char(255);
  Ref<> g = make_string(&hi, 1), h = make_string(&hi, 1);
  EXPECT_EQ(g.get(), h.get());
  // Sharing stops at one character: equal two-character strings are separate objects.
  Ref<> ab1 = S("ab"), ab2 = S("ab");
  EXPECT_NE(ab1.get(), ab2.get());
  // An unfilled one-character string is not shared.
  Ref<> u = make_string(nullptr, 1);
  EXPECT_NE(u.get(), c.get());
  EXPECT_EQ(str_chars(u)[1], '\0');
}

TEST_F(StringObjectTest, TerminatingNul) {
  // The explicit length keeps the NUL inside the text; the terminator then stands at index 3,
  // after the three counted bytes.
  Ref<> s = S(std::string_view("a\0b", 3));
  EXPECT_EQ(str_size(s), 3);
  EXPECT_EQ(str_chars(s)[3], '\0');
  EXPECT_EQ(string_size(s), 3);
  EXPECT_EQ(string_chars(s), str_chars(s));
  Ref<> i = make_int(3);
  EXPECT_EQ(string_size(i), -1);
  expect_error(SystemError, "bad argument to internal function");
  EXPECT_EQ(string_chars(i), nullptr);
  expect_error(SystemError, "bad argument to internal function");
}

TEST_F(StringObjectTest, HashValues) {
  EXPECT_EQ(hash_bytes("", 0), 0);
  const char* samples[] = {"a", "ab", "abc", "hello world", "__init__", "\xff\x80", "x"};
  for (const char* t : samples) {
    Ref<> s = S(t);
    // The type's slot and hash_bytes must agree on each sample; "\xff\x80" checks bytes above 127.
    EXPECT_EQ(StringType.hash(s), reference_hash(t)) << t;
    EXPECT_EQ(hash_bytes(t, int(strlen(t))), reference_hash(t));
  }
  // Worked values: "a" is ((97 << 7) * 1000003 ^ 97) ^ 1 in 32 bits.
  uint32_t a = ((97u << 7) * 1000003u ^ 97u) ^ 1u;
  EXPECT_EQ(hash_bytes("a", 1), int32_t(a));
  // NUL bytes take part.
  EXPECT_NE(hash_bytes("a\0", 2), hash_bytes("a", 1));
}

TEST_F(StringObjectTest, HashIsCached) {
  Ref<> s = S("cached value");
  auto* so = static_cast<StringObject*>(s.get());
  // -1 means that no hash has been stored yet; the first hash_of call fills the field.
  EXPECT_EQ(so->hash, -1);
  int32_t h = hash_of(s);
  EXPECT_EQ(so->hash, h);
  so->hash = 12345;  // a cached value is used as is
  EXPECT_EQ(hash_of(s), 12345);
}

// The result is the difference of the first unequal bytes, taken as unsigned: 255 - 97 = 158. When
// one string is a prefix of the other, it is -1 or 1, so "" against "a" gives -1 and not -97.
TEST_F(StringObjectTest, Compare) {
  struct {
    const char* a;
    const char* b;
    int result;
  } cases[] = {
      {"a", "c", -2},     {"c", "a", 2},     {"ab", "abc", -1}, {"abd", "abc", 1},
      {"abc", "abc", 0},  {"", "", 0},       {"", "a", -1},     {"a", "", 1},
      {"\xff", "a", 158}, {"a", "\xff", -158}, {"ab", "ac", -1},
  };
  for (auto& c : cases) {
    Ref<> a = S(c.a), b = S(c.b);
    EXPECT_EQ(StringType.compare(a, b), c.result) << c.a << " vs " << c.b;
  }
}

// Double quotes are used when the text has a single quote and no double quote. A quote that comes
// after a NUL does not count for this choice, so "\0'" stays in single quotes with the quote
// escaped. Unprintable bytes become three octal digits, as in \011 for a tab.
TEST_F(StringObjectTest, ReprTable) {
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", "''"},
      {"abc", "'abc'"},
      {"'", "\"'\""},
      {"it's", "\"it's\""},
      {"\"", "'\"'"},
      {"'\"", "'\\'\"'"},
      {std::string("\0\n\xff", 3), "'\\000\\012\\377'"},
      {std::string("\0'", 2), "'\\000\\''"},
      {"a\\b", "'a\\\\b'"},
      {"\x7f\x1f ~", "'\\177\\037 ~'"},
      {"tab\there", "'tab\\011here'"},
  };
  for (auto& c : cases) {
    Ref<> s = S(c.in);
    EXPECT_EQ(text_of(StringType.repr(s)), c.out);
  }
}

std::string print_to_text(Object* o, int flags) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* fp = open_memstream(&buf, &len);
  EXPECT_EQ(StringType.print(o, fp, flags), 0);
  // The buffer and length are settled by closing the stream, so they are read afterwards. The
  // buffer belongs to the caller and is freed once copied, with the length so that NULs survive.
  std::fclose(fp);
  std::string r(buf, len);
  free(buf);
  return r;
}

TEST_F(StringObjectTest, Print) {
  Ref<> s = S(std::string("it's\0x\n", 7));
  EXPECT_EQ(print_to_text(s, 0), "\"it's\\000x\\012\"");
  // Raw printing writes the seven bytes as they are, past the NUL.
  EXPECT_EQ(print_to_text(s, PRINT_RAW), std::string("it's\0x\n", 7));
  Ref<> q = S("a'b\"c");
  EXPECT_EQ(print_to_text(q, 0), text_of(StringType.repr(q)));
}

TEST_F(StringObjectTest, Concat) {
  Ref<> e = S(""), a = S("ab"), b = S("cd");
  Ref<> r = sq().seq_concat(a, b);
  EXPECT_EQ(text_of(r), "abcd");
  // With an empty operand no new string is made: the other operand itself is returned.
  r = sq().seq_concat(e, a);
  EXPECT_EQ(r.get(), a.get());
  r = sq().seq_concat(a, e);
  EXPECT_EQ(r.get(), a.get());
  Ref<> i = make_int(1);
  EXPECT_FALSE(sq().seq_concat(a, i));
  expect_error(TypeError, "illegal argument type for built-in operation");
}

TEST_F(StringObjectTest, Repeat) {
  Ref<> ab = S("ab"), e = S("");
  EXPECT_EQ(text_of(sq().seq_repeat(ab, 3)), "ababab");
  Ref<> r = sq().seq_repeat(ab, 1);
  EXPECT_EQ(r.get(), ab.get());
  // Repeating the empty string gives back the same object, unlike the zero count below, which
  // makes a new one.
  r = sq().seq_repeat(e, 5);
  EXPECT_EQ(r.get(), e.get());
  r = sq().seq_repeat(ab, 0);
  EXPECT_EQ(text_of(r), "");
  EXPECT_NE(r.get(), e.get());  // a new, unshared empty string
  r = sq().seq_repeat(ab, -3);
  EXPECT_EQ(text_of(r), "");
  Ref<> x = S("x");
  EXPECT_EQ(text_of(sq().seq_repeat(x, 4)), "xxxx");
  // A result beyond the size limit is refused without wrapping.
  EXPECT_FALSE(sq().seq_repeat(ab, 1 << 30));
  expect_error(MemoryError, nullptr);
  EXPECT_FALSE(sq().seq_repeat(ab, INT32_MAX));
  expect_error(MemoryError, nullptr);
}

TEST_F(StringObjectTest, Item) {
  Ref<> s = S("abc");
  Ref<> c = sq().seq_item(s, 1);
  EXPECT_EQ(text_of(c), "b");
  Ref<> b = make_string("b", 1);
  // A single item is the shared one-character string, so it is the same object that make_string
  // returns.
  EXPECT_EQ(c.get(), b.get());
  for (int i : {3, -1, 100}) {
    EXPECT_FALSE(sq().seq_item(s, i));
    expect_error(IndexError, "string index out of range");
  }
  EXPECT_EQ(sq().seq_length(s), 3);
}

// Bounds are clamped to the string: -5:10 becomes 0:6 and 5:100 becomes 5:6. An upper bound below
// the lower one, as in 4:2, gives an empty string rather than an error.
TEST_F(StringObjectTest, SliceTable) {
  Ref<> s = S("abcdef");
  Ref<> empty = S("");
  struct {
    int i, j;
    const char* out;
  } cases[] = {
      {1, 3, "bc"}, {0, 6, "abcdef"}, {-5, 10, "abcdef"}, {4, 2, ""}, {2, 2, ""},
      {6, 6, ""},   {10, 20, ""},     {0, 1, "a"},        {5, 100, "f"}, {-1, -1, ""},
      {3, 6, "def"},
  };
  for (auto& c : cases) {
    Ref<> r = sq().seq_slice(s, c.i, c.j);
    EXPECT_EQ(text_of(r), c.out) << c.i << ":" << c.j;
  }
  Ref<> whole = sq().seq_slice(s, -5, 10);
  EXPECT_EQ(whole.get(), s.get());
  Ref<> abc = S("abc");
  Ref<> e = sq().seq_slice(abc, 1, 1);
  EXPECT_EQ(e.get(), empty.get());
}

TEST_F(StringObjectTest, Append) {
  Ref<> s = S("ab");
  Ref<> t = S("cd");
  // The result replaces the reference that is passed by address, so callers must not keep using an
  // older copy of it.
  string_append(&s, t);
  EXPECT_EQ(text_of(s), "abcd");
  string_append_release(&s, S("ef"));
  EXPECT_EQ(text_of(s), "abcdef");
  // A null right operand drops the left string. That lets a chain of appends run on after a failed
  // operand and be checked once at the end.
  string_append(&s, nullptr);
  EXPECT_FALSE(s);
  string_append(&s, t);  // a null reference stays null
  EXPECT_FALSE(s);
  Ref<> i = make_int(5);
  // A left operand that is not a string also ends up null.
  string_append(&i, t);
  EXPECT_FALSE(i);
}

TEST_F(StringObjectTest, Resize) {
  Ref<> s = make_string(nullptr, 10);
  // Writing into the string is allowed here because it was made unfilled and has a single owner.
  std::memcpy(str_chars(s), "0123456789", 10);
  ASSERT_EQ(string_resize(&s, 4), 0);
  EXPECT_EQ(text_of(s), "0123");
  EXPECT_EQ(str_chars(s)[4], '\0');
  ASSERT_EQ(string_resize(&s, 1000), 0);
  EXPECT_EQ(str_size(s), 1000);
  // Growing keeps the old bytes; the 996 new ones have no defined content, so the check stops at
  // four.
  EXPECT_EQ(std::string(str_chars(s), 4), "0123");

  // A shared string (count above 1) is refused and the reference dropped.
  Ref<> keep = S("shared");
  Ref<> other = keep;
  EXPECT_EQ(string_resize(&other, 3), -1);
  EXPECT_FALSE(other);
  expect_error(SystemError, "bad argument to internal function");
  EXPECT_EQ(text_of(keep), "shared");

  Ref<> i = make_int(1234567);
  EXPECT_EQ(string_resize(&i, 3), -1);
  EXPECT_FALSE(i);
  expect_error(SystemError, "bad argument to internal function");

  Ref<> big = make_string(nullptr, 10);
  // The size is passed as 64 bits, so 2^40 arrives whole and is refused instead of being cut down
  // to a small number.
  EXPECT_EQ(string_resize(&big, int64_t(1) << 40), -1);
  EXPECT_FALSE(big);
  expect_error(MemoryError, nullptr);

  Ref<> f = make_string(nullptr, 10);
  // This makes an allocation inside the next call fail. It must be switched off before anything
  // else allocates. The old string is lost as well: the reference is null after the failure.
  mem_fail_after(1);
  EXPECT_EQ(string_resize(&f, 100000), -1);
  mem_fail_after(0);
  EXPECT_FALSE(f);
  expect_error(MemoryError, nullptr);
}

TEST_F(StringObjectTest, SizeLimits) {
  EXPECT_FALSE(make_string(nullptr, int64_t(1) << 31));
  expect_error(MemoryError, nullptr);
  // A negative size is a caller's mistake and raises SystemError, unlike a size that is merely too
  // large.
  EXPECT_FALSE(make_string(nullptr, -1));
  expect_error(SystemError, nullptr);
  mem_fail_after(1);
  EXPECT_FALSE(make_string("hello", 5));
  mem_fail_after(0);
  expect_error(MemoryError, nullptr);
}

}  // namespace
}  // namespace quelm
