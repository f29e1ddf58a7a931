// The serialised format, the code verifier and compiled files under damage.
//
// Exact bytes of simple values, round trips of every kind, the refusals of
// the reader and the writer, hand-made code objects the verifier must
// refuse or accept, and sweeps that damage a marshal string and a compiled
// file at every byte position (and cut them at every length): each load
// must either succeed or raise, never crash, and every code object that is
// accepted must pass the verifier.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/code.h"
#include "compiler/opcodes.h"
#include "compiler/verify.h"
#include "core/error.h"
#include "core/memory.h"
#include "core/object.h"
#include "eval/periodic.h"
#include "frontend/graminit.h"
#include "objects/complexobject.h"
#include "objects/dictobject.h"
#include "objects/fileobject.h"
#include "objects/floatobject.h"
#include "objects/intobject.h"
#include "objects/listobject.h"
#include "objects/longobject.h"
#include "objects/moduleobject.h"
#include "objects/sliceobject.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"
#include "eval/ceval.h"
#include "runtime/import.h"
#include "runtime/marshal.h"
#include "runtime/run.h"
#include "runtime/sysmodule.h"
#include "core_test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// Damaged module code may build reference cycles (a dictionary stored in
// itself), which a reference-counted heap never frees: not a leak to report.
// Reused dictionaries would carry allocations from outside the ignored
// stretch into it (and out of it): start and end it with fresh ones.
#define IGNORE_LEAKS_BEGIN() (quelm::dict_free_lists_clear(), __lsan_disable())
// Mirrors the opening macro: detection comes back on first, then the spare dictionaries kept from
// the ignored stretch are dropped, so later tests cannot pick one up. The comma expression keeps
// each macro usable as one statement.
#define IGNORE_LEAKS_END() (__lsan_enable(), quelm::dict_free_lists_clear())
#else
// Without the address sanitizer both macros expand to nothing, and each use leaves just an empty
// statement.
#define IGNORE_LEAKS_BEGIN()
#define IGNORE_LEAKS_END()
#endif

namespace quelm {
namespace {

using coretest::take_error;
using Bytes = std::string;

// Fixture that brings up the interpreter and checks that every test consumes the errors it
// provokes. Its helpers turn objects into marshal bytes and back, so that tests can compare plain
// byte strings.
class MarshalTest : public ::testing::Test {
 protected:
  // Runs before every test, so in one process these initialisers are called many times over and
  // must tolerate repetition.
  void SetUp() override {
    ASSERT_EQ(init_standard_exceptions(), 0);
    interpreter_initialise();
    error_clear();
  }
  // An error still set here means that a test ignored a failure. It is reported and then cleared,
  // so that it cannot spill into the next test.
  void TearDown() override {
    EXPECT_EQ(error_current(), nullptr) << "test left an error set";
    error_clear();
  }

  // A failed serialisation yields the text "<error>", which makes the caller's comparison fail
  // instead of dereferencing null. EXPECT is used because ASSERT cannot appear in a function that
  // returns a value. The result is a copy, so it outlives the string object.
  static Bytes dumps(Object* v) {
    Ref<> s = serialize_to_string(v);
    EXPECT_TRUE(s) << "serialisation failed";
    if (!s) {
      error_clear();
      return "<error>";
    }
    return Bytes(str_view(s));
  }

  // The length is passed separately, so zero bytes inside the data count as data and do not end
  // it.
  static Ref<> loads(const Bytes& b) { return rds_object(b.data(), int64_t(b.size())); }


  // Returns null after recording a failure; callers assert on the result before using it.
  static Ref<> compile_text(const char* text, const char* filename) {
    Ref<> co = compile_source_text(text, filename, file_input);
    EXPECT_TRUE(co) << "compile failed: " << take_error();
    return co;
  }
};

// Builds a byte string from numbers. Values above 127 keep their bit pattern in char, so 0xff
// becomes the byte ff. This avoids string literals, where a zero byte needs an explicit length.
Bytes B(std::initializer_list<int> bytes) {
  Bytes s;
  for (int b : bytes) s.push_back(char(b));
  return s;
}

// ---------------------------------------------------------------------------
// Exact bytes.

TEST_F(MarshalTest, ExactBytesOfSimpleValues) {
  // Each case is checked in both directions: the value must serialise to exactly these bytes, and
  // the bytes must load back to an equal value of the same type.
  struct Case {
    Ref<> value;
    Bytes bytes;
  };
  // Longs are stored as a signed digit count followed by 15-bit digits, lowest first, two bytes
  // each. -65536 is -(2 * 32768 + 0), so the count is -2 (fe ff ff ff) and the digits are 0 and 2.
  Ref<> minus = long_from_int(-65536);
  std::vector<Case> cases;
  cases.push_back({make_int(1), B({0x69, 1, 0, 0, 0})});
  cases.push_back({make_int(-1), B({0x69, 0xff, 0xff, 0xff, 0xff})});
  cases.push_back({new_none(), B({0x4e})});
  cases.push_back({newref(Ellipsis), B({0x2e})});
  // Floats are stored as text after a one-byte length. The literal is split because a hex escape
  // swallows every hex digit that follows it: "\x031" would be read as one escape.
  cases.push_back({make_float(1.5), Bytes("f\x03" "1.5", 5)});
  cases.push_back({make_float(2.0), Bytes("f\x03" "2.0", 5)});
  cases.push_back({make_float(-3.0), Bytes("f\x04-3.0", 6)});
  cases.push_back({make_float(1e100), Bytes("f\x06" "1e+100", 8)});
  cases.push_back({minus, B({0x6c, 0xfe, 0xff, 0xff, 0xff, 0, 0, 2, 0})});
  cases.push_back({long_from_int(0), B({0x6c, 0, 0, 0, 0})});
  // 32768 is the smallest value that needs a second digit: 0 + 1 * 32768, hence count 2 and digits
  // 0 and 1.
  cases.push_back({long_from_int(32768), B({0x6c, 2, 0, 0, 0, 0, 0, 1, 0})});
  cases.push_back({make_complex(1.0, -2.5), Bytes("x\x03" "1.0\x04-2.5", 10)});
  cases.push_back({make_string(std::string_view("ab\0", 3)), Bytes("s\x03\0\0\0ab\0", 8)});
  cases.push_back({make_string(""), Bytes("s\0\0\0\0", 5)});
  cases.push_back({make_tuple(0), Bytes("(\0\0\0\0", 5)});
  cases.push_back({pack_tuple({None, Ellipsis}), Bytes("(\x02\0\0\0N.", 7)});
  Ref<> l = make_list(0);
  list_append(l, None);
  cases.push_back({l, Bytes("[\x01\0\0\0N", 6)});
  // A dictionary has no count. Its pairs follow one another until a '0' byte stands where the next
  // key would be, so the empty one is just "{0".
  cases.push_back({make_dict(), Bytes("{0", 2)});
  Ref<> d = make_dict();
  dict_set_text(d, "k", None);
  cases.push_back({d, Bytes("{s\x01\0\0\0kN0", 9)});
  for (const Case& c : cases) {
    ASSERT_TRUE(c.value);
    EXPECT_EQ(dumps(c.value), c.bytes) << "value of type " << c.value->type->name;
    Ref<> back = loads(c.bytes);
    ASSERT_TRUE(back) << take_error();
    EXPECT_EQ(back->type, c.value->type);
    if (is_complex(back)) {
      EXPECT_EQ(complex_real(back), complex_real(c.value));
      EXPECT_EQ(complex_imag(back), complex_imag(c.value));
    } else {
      EXPECT_EQ(compare_objects(back, c.value), 0) << c.value->type->name;
    }
  }
}

// Twelve significant digits make "0.333333333333", 14 characters, hence the length byte 0x0e and
// 16 bytes in all. The value read back is that decimal text, not the original 1.0 / 3.0.
TEST_F(MarshalTest, FloatsKeepTwelveDigits) {
  Ref<> f = make_float(1.0 / 3.0);
  Bytes b = dumps(f);
  EXPECT_EQ(b, Bytes("f\x0e" "0.333333333333", 16));
  Ref<> back = loads(b);
  ASSERT_TRUE(back);
  EXPECT_DOUBLE_EQ(float_value(back), 0.333333333333);
}

TEST_F(MarshalTest, RoundTripsEveryKind) {
  Ref<> big = text_to_long("-123456789012345678901234567890", nullptr, 10);
  ASSERT_TRUE(big);
  Ref<> inner = pack_tuple({None, Ellipsis});
  Ref<> l = make_list(0);
  list_append(l, inner);
  list_append(l, big);
  Ref<> d = make_dict();
  for (int i = 0; i < 50; i++) {
    Ref<> k = make_int(i * 7);
    Ref<> v = make_string(std::to_string(i));
    dict_set(d, k, v);
  }
  dict_set_text(d, "list", l);
  // The get() calls hand over pointers into temporaries that die at the end of this statement, so
  // the tuple must hold its own references to the items.
  Ref<> all = pack_tuple({make_int(INT32_MIN).get(), make_int(INT32_MAX).get(), big.get(),
                          make_float(-0.0).get(),
                          make_string(std::string_view("\0\xff\x80", 3)).get(), l.get(),
                          d.get()});
  Ref<> co = compile_text("def f(a, *b, **c):\n  return a\nclass K:\n  x = 1\n", "rt.qm");
  ASSERT_TRUE(co);
  for (Object* v : {all.get(), co.get()}) {
    Bytes b = dumps(v);
    Ref<> back = loads(b);
    ASSERT_TRUE(back) << take_error();
    EXPECT_EQ(compare_objects(back, v), 0);
    EXPECT_EQ(dumps(back), b);
  }
}

// Compiles the source of the frozen module afresh and expects the very bytes in the table. A
// change to the compiler, the instruction numbers or the serialised format can therefore require
// the frozen bytes to be regenerated. The file name matters too, since a code object carries it.
TEST_F(MarshalTest, FrozenHelloIsTheCompiledModule) {
  Ref<> co = compile_text("print \"Hello world...\"\n", "hello.qm");
  ASSERT_TRUE(co);
  const FrozenModule* f = frozen_module_table;
  ASSERT_STREQ(f->name, "__hello__");
  EXPECT_EQ(f->size, 81);
  EXPECT_EQ(dumps(co), Bytes(reinterpret_cast<const char*>(f->code), size_t(f->size)));
  Ref<> again = frozen_code_object("__hello__");
  ASSERT_TRUE(again);
  EXPECT_TRUE(is_code(again));
  // An unknown name gives null with an error set; taking the error also satisfies the check in
  // TearDown.
  EXPECT_FALSE(frozen_code_object("nothing"));
  EXPECT_EQ(take_error(), "No such frozen object");
}

// ---------------------------------------------------------------------------
// Refusals.

TEST_F(MarshalTest, ReaderRefusesDamagedData) {
  // The type is held as the address of the global exception variable and dereferenced only when
  // the case is checked.
  struct Case {
    Bytes bytes;
    Object** type;
    const char* text;  // prefix of the message
  };
  // 3000 one-item tuples around a None. Every byte is well formed, so nesting depth is the only
  // ground for refusing it.
  Bytes deep;
  for (int i = 0; i < 3000; i++) deep += Bytes("(\x01\0\0\0", 5);
  deep += "N";
  // Sizes are four bytes, lowest first. A size of 0x7fffffff with hardly any data behind it must
  // end in EOFError. For longs, the digit 0x8000 exceeds 15 bits, a leading digit of zero is not
  // the normal form, and a count of 0x80000000 is the one negative number with no 32-bit positive
  // counterpart. The list used as a dictionary key gives TypeError, whose message is left open by
  // the empty prefix.
  std::vector<Case> cases = {
      {Bytes(), &EOFError, "EOF read where object expected"},
      {Bytes("i\x01", 2), &EOFError, "EOF read"},
      {Bytes("s\xff\xff\xff\x7f" "a", 6), &EOFError, "EOF read"},
      {Bytes("(\xff\xff\xff\x7f", 5), &EOFError, "EOF read"},
      {Bytes("[\xff\xff\xff\x7f" "N", 6), &EOFError, "EOF read"},
      {Bytes("l\xff\xff\xff\x7f\0\0", 7), &EOFError, "EOF read"},
      {Bytes("s\xff\xff\xff\xff", 5), &ValueError, "bad marshal data"},
      {Bytes("(\xfe\xff\xff\xff", 5), &SystemError, "bad argument to internal function"},
      {Bytes("l\x01\0\0\0\0\x80", 7), &ValueError, "bad marshal data"},
      {Bytes("l\x01\0\0\0\0\0", 7), &ValueError, "bad marshal data"},
      {Bytes("l\0\0\0\x80", 5), &ValueError, "bad marshal data"},
      {Bytes("0"), &ValueError, "bad marshal data"},
      {Bytes("(\x01\0\0\0" "0", 6), &ValueError, "bad marshal data"},
      {Bytes("{i\x01\0\0\0" "0", 7), &EOFError, "EOF read"},  // pair dropped, then EOF
      {Bytes("{[\0\0\0\0N0", 8), &TypeError, ""},
      {Bytes("f\x05" "1.5", 5), &EOFError, "EOF read"},
      {Bytes("x\x03" "1.0", 5), &EOFError, "EOF read"},
      {deep, &ValueError, "bad marshal data"},
  };
  // For the empty input, bytes[0] reads the terminating null, which std::string permits.
  for (const Case& c : cases) {
    Ref<> v = loads(c.bytes);
    EXPECT_FALSE(v) << "accepted " << c.bytes.size() << " bytes starting " << int(c.bytes[0]);
    Object* type = nullptr;
    std::string msg = take_error(&type);
    EXPECT_EQ(type, *c.type) << msg;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // an empty text matches any message.
    EXPECT_EQ(msg.rfind(c.text, 0), 0u) << msg;
  }
}

// Bytes the writer never produces that the format still gives a meaning.
TEST_F(MarshalTest, ReaderAcceptsWhatTheFormatDefines) {
  struct Case {
    Bytes bytes;
    const char* repr;
  };
  // In the dictionary case, key 1 is followed by '0' as its value, so that pair is dropped and
  // reading goes on with key 2 and None until the closing '0'. Float text is read as far as it
  // makes a number: "1.5ab" gives 1.5, while "abc" and the empty text give 0.0.
  std::vector<Case> cases = {
      {Bytes("?"), "None"},
      {Bytes("Z"), "None"},
      {Bytes("(\x02\0\0\0?\xff", 7), "(None, None)"},
      {Bytes("{i\x01\0\0\0" "0i\x02\0\0\0N0", 14), "{2: None}"},
      {Bytes("f\x03" "abc", 5), "0.0"},
      {Bytes("f\x00", 2), "0.0"},
      {Bytes("f\x05" "1.5ab", 7), "1.5"},
  };
  for (const Case& c : cases) {
    Ref<> v = loads(c.bytes);
    ASSERT_TRUE(v) << c.repr << ": " << take_error();
    Ref<> r = to_repr(v);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::string(str_chars(r)), c.repr);
  }
}

TEST_F(MarshalTest, WriterRefusals) {
  // Unmarshallable objects.
  Ref<> l = make_list(0);
  // The file object sits inside a list, so the refusal has to travel out through the enclosing
  // container.
  Ref<> file = newref(sys_get("stdout"));
  ASSERT_TRUE(file);
  list_append(l, file);
  EXPECT_FALSE(serialize_to_string(l));
  EXPECT_EQ(take_error(), "unmarshallable object");
  // Nesting beyond the limit.
  Ref<> deep = make_list(0);
  // Each new list takes a reference to the one before, so reassigning deep does not free the inner
  // levels. The result is at least ten levels over the limit.
  for (int i = 0; i < MARSHAL_MAX_DEPTH + 10; i++) {
    Ref<> outer = make_list(0);
    list_append(outer, deep);
    deep = outer;
  }
  Object* type = nullptr;
  EXPECT_FALSE(serialize_to_string(deep));
  take_error(&type);
  EXPECT_EQ(type, ValueError);
  // 16-bit fields.
  Ref<> code = make_string(std::string_view("d\0\0S", 4));
  Ref<> consts = pack_tuple({None});
  Ref<> empty = make_tuple(0);
  Ref<> name = make_string("n");
  // 40000 would fit an unsigned 16-bit field but not a signed one, which ends at 32767. The code
  // object itself can be created with this count; the refusal comes from the writer.
  Ref<> co = new_code_object(40000, 0, 0, code, consts, empty, empty, name, name);
  ASSERT_TRUE(co);
  EXPECT_FALSE(serialize_to_string(co));
  take_error(&type);
  EXPECT_EQ(type, ValueError);
  // Write errors.
  FILE* full = fopen("/dev/full", "wb");
  // On Linux every write to this device fails as if the disk were full. Where it does not exist,
  // this part is skipped.
  if (full) {
    // With buffering, the few bytes would be accepted now and the failure would show only at a
    // flush or at fclose, after the return value was checked.
    setvbuf(full, nullptr, _IONBF, 0);
    Ref<> s = make_string("some bytes");
    EXPECT_EQ(stream_write_object(s, full), -1);
    take_error(&type);
    EXPECT_EQ(type, IOError);
    fclose(full);
  }
}

TEST_F(MarshalTest, ReaderSurvivesMemoryFailures) {
  Ref<> co = compile_text("def f(x):\n  return [x, (1, 2.5, 'a'), {'k': 3L}]\n", "mem.qm");
  ASSERT_TRUE(co);
  Bytes b = dumps(co);
  int failures = 0;
  // Lets a later allocation fail on each pass, so that one step after another of the same load is
  // interrupted. The loop ends at the first load that completes; 400 is just an upper bound.
  for (int n = 1; n < 400; n++) {
    mem_fail_after(n);
    Ref<> v = loads(b);
    // The injected failure is switched off before anything else allocates, such as the code that
    // fetches the error message.
    mem_fail_after(0);
    if (v) break;
    Object* type = nullptr;
    take_error(&type);
    EXPECT_EQ(type, MemoryError);
    failures++;
  }
  // At least one load must have failed, or the injection had no effect and the loop proved
  // nothing.
  EXPECT_GT(failures, 0);
}

// ---------------------------------------------------------------------------
// The verifier.

Ref<> make_code(const Bytes& bytes, std::vector<Object*> consts, int nnames = 0,
                int nlocals = 0) {
  // Assembles a code object around arbitrary instruction bytes. Nothing is verified at this point,
  // which is what lets the tests build code that the verifier must refuse.
  Ref<> code = make_string(bytes);
  Ref<> ct = make_tuple(int64_t(consts.size()));
  // The tuple owns what is stored in its slots, so a new reference is made and then released into
  // the slot; the caller keeps its own.
  for (size_t i = 0; i < consts.size(); i++) tuple_item(ct, int(i)) = newref(consts[i]).release();
  Ref<> names = make_tuple(nnames);
  for (int i = 0; i < nnames; i++) tuple_item(names, i) = make_string("n").release();
  Ref<> vars = make_tuple(nlocals);
  for (int i = 0; i < nlocals; i++) tuple_item(vars, i) = make_string("v").release();
  Ref<> fn = make_string("t.qm");
  Ref<> nm = make_string("t");
  return new_code_object(0, nlocals, 0, code, ct, names, vars, fn, nm);
}

TEST_F(MarshalTest, VerifierCases) {
  Ref<> s = make_string("exc");
  Ref<> three = make_int(3);
  // Relative arguments count from the end of their instruction, absolute ones from the start of
  // the code. JUMP_ABS 1 at offset 0 lands inside its own argument. In CONST_LOAD, JUMP_ABS 0,
  // offset 0 is reached first with an empty stack and then with one value, so the depths differ.
  struct Case {
    Bytes code;
    bool ok;
    const char* fault;
  };
  // Offsets: each argument instruction is 3 bytes.
  std::vector<Case> cases = {
      {B({CONST_LOAD, 0, 0, RETURN_TOP}), true, ""},
      {B({}), false, "empty"},
      {B({200}), false, "unknown opcode"},
      {B({CONST_LOAD, 0}), false, "incomplete"},
      {B({CONST_LOAD, 9, 0, RETURN_TOP}), false, "constant index"},
      {B({NAME_LOAD, 1, 0, RETURN_TOP}), false, "name index"},
      {B({LOCAL_LOAD, 1, 0, RETURN_TOP}), false, "local index"},
      {B({RETURN_TOP}), false, "stack underflow"},
      {B({CONST_LOAD, 0, 0}), false, "does not end"},
      {B({JUMP_ABS, 9, 0}), false, "beyond"},
      {B({JUMP_ABS, 1, 0, CONST_LOAD, 0, 0, RETURN_TOP}), false, "middle"},
      {B({JUMP_ABS, 0, 0}), true, ""},  // an endless loop is sound
      {B({CONST_LOAD, 0, 0, JUMP_ABS, 0, 0}), false, "depth differs"},
      {B({BLOCK_POP, CONST_LOAD, 0, 0, RETURN_TOP}), false, "block pop"},
      {B({COMPARE, 11, 0, RETURN_TOP}), false, "comparison"},
      {B({RAISE_VARARGS, 0, 0, CONST_LOAD, 0, 0, RETURN_TOP}), false, "raise"},
      // The conditional's fall-through runs off the end.
      {B({CONST_LOAD, 0, 0, JUMP_REL_IF_FALSE, 1, 0, RETURN_TOP, RETURN_TOP}), true, ""},
      {B({CONST_LOAD, 0, 0, CONST_LOAD, 0, 0, JUMP_REL_IF_FALSE, 1, 0, RETURN_TOP, STACK_DROP}),
       false, "does not end"},
      // Popping below the level of a block.
      {B({CONST_LOAD, 0, 0, BLOCK_LOOP, 5, 0, STACK_DROP, BLOCK_POP, JUMP_ABS, 0, 0,
          CONST_LOAD, 0, 0, RETURN_TOP}),
       false, "underflow"},
      // A finally handler may not drop the pending-unwind values.
      {B({BLOCK_FINALLY, 4, 0, BLOCK_POP, CONST_LOAD, 0, 0, STACK_DROP, CONST_LOAD, 0, 0,
          RETURN_TOP}),
       false, "finally state"},
      // The usual try/finally shape is sound.
      {B({BLOCK_FINALLY, 4, 0, BLOCK_POP, CONST_LOAD, 0, 0, FINALLY_END, CONST_LOAD, 0, 0,
          RETURN_TOP}),
       true, ""},
      // FINALLY_END of a string constant re-raises, popping two values more.
      {B({CONST_LOAD, 1, 0, FINALLY_END, CONST_LOAD, 0, 0, RETURN_TOP}), false, "underflow"},
      // ... and of the return reason, popping the value below it.
      {B({CONST_LOAD, 2, 0, FINALLY_END, CONST_LOAD, 0, 0, RETURN_TOP}), false, "underflow"},
      {B({CONST_LOAD, 0, 0, CONST_LOAD, 2, 0, FINALLY_END, CONST_LOAD, 0, 0, RETURN_TOP}), true,
       ""},
      // FINALLY_END of an unknown value may pop three.
      {B({LOCAL_LOAD, 0, 0, FINALLY_END, CONST_LOAD, 0, 0, RETURN_TOP}), false, "underflow"},
  };
  // Nested loops, each with its own exit; 21 exceed the block stack.
  auto nested = [](int n) {
    Bytes b;
    for (int k = 0; k < n; k++) {
      // The exit of block k lies at 3n + 4 + 4k, and its instruction ends at 3k + 3; the argument
      // is the difference. For n = 2 the blocks sit at 0 and 3, their exits at 10 and 14, and the
      // arguments are 7 and 8.
      int arg = (3 * n + 4 + 4 * k) - (3 * k + 3);
      b += B({BLOCK_LOOP, arg & 255, arg >> 8});
    }
    // One more return sequence than there are loops: the first is the innermost body, the others
    // are the exits.
    for (int k = 0; k <= n; k++) b += B({CONST_LOAD, 0, 0, RETURN_TOP});
    return b;
  };
  cases.push_back({nested(20), true, ""});
  cases.push_back({nested(21), false, "too many"});
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    // The constant indexes used by the cases depend on this order: 0 is None, 1 the string, 2 the
    // integer 3 that stands for the return reason. One name and one local exist, so index 1 is
    // already out of range for both.
    Ref<> co = make_code(c.code, {None, s.get(), three.get()}, 1, 1);
    ASSERT_TRUE(co);
    int rc = verify_code(co);
    if (c.ok) {
      EXPECT_EQ(rc, 0) << "case " << i << ": " << take_error();
    } else {
      EXPECT_EQ(rc, -1) << "case " << i << " accepted";
      Object* type = nullptr;
      std::string msg = take_error(&type);
      EXPECT_EQ(type, ValueError) << "case " << i;
      EXPECT_NE(msg.find(c.fault), std::string::npos) << "case " << i << ": " << msg;
    }
    // Refused code never comes out of the reader either.
    Ref<> back = loads(dumps(co));
    // The writer serialises refused code as well, so a null result here shows that the reader
    // applies the verifier itself.
    EXPECT_EQ(bool(back), c.ok) << "case " << i;
    error_clear();
  }
}

// Mixes constants of many types with a function, a default argument, a loop and both kinds of try
// statement, so damage can strike many parts of the format. Importing it also runs it: gamma(3)
// adds 0, 4 and 8 and returns 12.
const char* const SAMPLE_SOURCE =
    "alpha = 3\n"
    "beta = (1, 2.5, 'text', None, 7L, 1j, [4], {'k': 5})\n"
    "def gamma(x, y=4):\n"
    "    total = 0\n"
    "    i = 0\n"
    "    while i < x:\n"
    "        try:\n"
    "            total = total + i * y\n"
    "        finally:\n"
    "            i = i + 1\n"
    "    try:\n"
    "        total = total + 0\n"
    "    except (TypeError, ValueError), e:\n"
    "        total = -1\n"
    "    return total\n"
    "delta = gamma(3)\n";

TEST_F(MarshalTest, CompilerOutputVerifies) {
  const char* texts[] = {
      SAMPLE_SOURCE,
      "for i in [1, 2]:\n  try:\n    try:\n      if i: break\n    finally:\n      pass\n"
      "  except: pass\n  else: continue\nelse: pass\n",
      "def f(a, b=1, *c, **d):\n  try:\n    return a\n  finally:\n    for x in c:\n"
      "      try:\n        return x\n      except: x = 1\n",
      "class A:\n  def m(self): return lambda x, y=2: x[1:2] + y\n"
      "while 1:\n  try: pass\n  finally:\n    break\n",
      "from sys import *\nexec 'x = 1' in {}\nprint `1`, -1, ~1, not 1, 1 < 2 <= 3\n"
      "x = {}; x[1] = 2; del x[1]; a, (b, c) = 1, (2, 3); [d, e] = [4, 5]\n"
      "x = [1, 2, 3]; x[1:] = []; del x[:1]; y = x[::2]; global zz\n",
  };
  for (const char* t : texts) {
    Ref<> co = compile_text(t, "v.qm");
    ASSERT_TRUE(co);
    EXPECT_EQ(verify_code(co), 0) << take_error() << "\n" << t;
  }
}

// Every program in the test and benchmark trees compiles to code the
// verifier accepts (compiled files of them are never refused).
TEST_F(MarshalTest, AllTestProgramsVerify) {
  namespace fs = std::filesystem;
  // Three steps up from this source file: unit, tests, then the root of the tree. If the compiler
  // was given a relative path, the directories are looked up from the working directory.
  fs::path root = fs::path(__FILE__).parent_path().parent_path().parent_path();
  int checked = 0;
  for (const char* sub : {"tests", "bench"}) {
    fs::path dir = root / sub;
    if (!fs::exists(dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".qm") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      std::string name = entry.path().string();
      Ref<> co = compile_source_text(text.str().c_str(), name.c_str(), file_input);
      if (!co) {
        error_clear();  // programs that test syntax errors
        continue;
      }
      EXPECT_EQ(verify_code(co), 0) << name << ": " << take_error();
      Ref<> back = loads(dumps(co));
      EXPECT_TRUE(back) << name << ": " << take_error();
      checked++;
    }
  }
  // Guards against a wrong root or an empty tree, where the loops would check nothing and still
  // pass.
  EXPECT_GT(checked, 50);
}

// ---------------------------------------------------------------------------
// Damage sweeps.

// Replacement bytes tried at every position.
std::vector<unsigned char> mutations_of(unsigned char b) {
  // Some replacements can equal the byte already there, such as 0x00 within a size, so undamaged
  // copies are among the tries. The characters put type codes and the null marker where sizes or
  // data are expected.
  return {0x00, 0xff, static_cast<unsigned char>(b ^ 0x01), static_cast<unsigned char>(b ^ 0x80),
          static_cast<unsigned char>(b + 1), '(', 'c', 's', 'l', '0'};
}

// Checks one load result: success without an error, or failure with one;
// accepted code objects pass the verifier.
void check_result(const Ref<>& v, const char* what, size_t pos) {
  // Enforces the rule that a result and a pending error exclude each other. A failed ASSERT leaves
  // only this function, so the caller's sweep goes on.
  if (v) {
    ASSERT_EQ(error_current(), nullptr) << what << " at " << pos;
    if (is_code(v)) {
      EXPECT_EQ(verify_code(v), 0) << what << " at " << pos;
      error_clear();
    }
  } else {
    ASSERT_NE(error_current(), nullptr) << what << " at " << pos << ": null without error";
    error_clear();
  }
}

TEST_F(MarshalTest, DamagedMarshalStrings) {
  Ref<> co = compile_text(SAMPLE_SOURCE, "sample.qm");
  ASSERT_TRUE(co);
  Bytes sample = dumps(co);
  ASSERT_GT(sample.size(), 100u);
  int accepted = 0, refused = 0;
  // The sample is a single object whose last byte is needed, so every shorter prefix, the empty
  // one included, must be refused.
  for (size_t len = 0; len < sample.size(); len++) {
    Ref<> v = rds_object(sample.data(), int64_t(len));
    EXPECT_FALSE(v) << "prefix of " << len << " bytes accepted";
    check_result(v, "prefix", len);
  }
  for (size_t pos = 0; pos < sample.size(); pos++) {
    for (unsigned char m : mutations_of(static_cast<unsigned char>(sample[pos]))) {
      Bytes damaged = sample;
      damaged[pos] = char(m);
      Ref<> v = loads(damaged);
      (v ? accepted : refused)++;
      check_result(v, "memory", pos);
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(accepted, 0);
  // The stream reader on a sample of the same damage.
  for (size_t pos = 0; pos < sample.size(); pos += 3) {
    Bytes damaged = sample;
    // Flipping all bits changes the byte in every case, unlike the replacements above.
    damaged[pos] = char(damaged[pos] ^ 0xff);
    FILE* fp = tmpfile();
    ASSERT_TRUE(fp);
    // Also cuts up to six bytes off the end: pos 3 drops three, pos 21 none. The sample is over
    // 100 bytes long, so the size cannot wrap below zero.
    fwrite(damaged.data(), 1, damaged.size() - pos % 7, fp);
    // Besides moving to the start, a repositioning call is required by C between writing and
    // reading the same stream.
    rewind(fp);
    Ref<> v = rd_object(fp);
    check_result(v, "stream", pos);
    fclose(fp);
  }
}

// Raises KeyboardInterrupt in code that runs too long (a damaged loop).
void watchdog_alarm(int) { signal_trip_handler(SIGINT); }

// Time limit for running damaged code. When the timer expires, the alarm handler marks an
// interrupt as if Ctrl-C had been pressed, and the evaluator turns that into an exception. Callers
// arm it just before the run and disarm it right after.
class Watchdog {
 public:
  Watchdog() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = watchdog_alarm;
    sigaction(SIGALRM, &sa, &old_);
  }
  // The timer is stopped before the old handler returns; an alarm arriving afterwards would meet
  // the earlier disposition, which by default ends the process.
  ~Watchdog() {
    arm(0);
    sigaction(SIGALRM, &old_, nullptr);
  }
  // The interval part stays zero, so the timer fires once, and arm(0) cancels it. Whole seconds
  // are split off because tv_usec must stay below a million: 1500 ms becomes 1 s and 500000 us.
  void arm(int ms) {
    struct itimerval t;
    memset(&t, 0, sizeof t);
    t.it_value.tv_sec = ms / 1000;
    t.it_value.tv_usec = (ms % 1000) * 1000;
    setitimer(ITIMER_REAL, &t, nullptr);
  }

 private:
  struct sigaction old_;
};

// A file that cannot be opened reads as empty.
Bytes read_file(const std::string& path) {
  Bytes b;
  FILE* fp = fopen(path.c_str(), "rb");
  if (!fp) return b;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) b.append(buf, n);
  fclose(fp);
  return b;
}

void write_file(const std::string& path, const Bytes& b) {
  FILE* fp = fopen(path.c_str(), "wb");
  ASSERT_TRUE(fp);
  fwrite(b.data(), 1, b.size(), fp);
  fclose(fp);
}

// Random instruction strings over the stack and control instructions: the
// ones the verifier accepts run without harming the evaluator (under the
// sanitizers this shows that accepted code can't underflow the value stack
// or overflow the block stack).
TEST_F(MarshalTest, AcceptedRandomCodeRunsSafely) {
  // Argument bounds are inclusive. They are kept small so that a useful share of the random
  // programs passes the verifier.
  struct Op {
    int op;
    int lo, hi;  // argument range (relative jumps: bytes forward)
  };
  const Op ops[] = {
      {STACK_DROP, 0, 0},    {STACK_SWAP, 0, 0},    {STACK_ROT3, 0, 0},
      {STACK_DUP, 0, 0},     {PREFIX_NOT, 0, 0},    {INFIX_ADD, 0, 0},
      {LOOP_BREAK, 0, 0},    {RETURN_TOP, 0, 0},    {BLOCK_POP, 0, 0},
      {FINALLY_END, 0, 0},   {CONST_LOAD, 0, 4},    {TUPLE_BUILD, 0, 3},
      {TUPLE_UNPACK, 0, 3},  {COMPARE, 0, 10},      {JUMP_REL, 0, 12},
      {JUMP_REL_IF_FALSE, 0, 12}, {JUMP_REL_IF_TRUE, 0, 12}, {JUMP_ABS, 0, 40},
      {FOR_STEP, 0, 12},     {BLOCK_LOOP, 0, 20},   {BLOCK_EXCEPT, 0, 20},
      {BLOCK_FINALLY, 0, 20}, {LOCAL_LOAD, 0, 1},   {LOCAL_STORE, 0, 1},
      {RAISE_VARARGS, 1, 3},
  };
  Ref<> s = make_string("exc");
  Ref<> pair = pack_tuple({None, None});
  Ref<> zero = make_int(0), three = make_int(3);
  // Five constants for the CONST_LOAD range 0 to 4. The pair gives TUPLE_UNPACK something it can
  // take apart, and the string and the 3 can reach FINALLY_END.
  std::vector<Object*> consts = {None, zero.get(), three.get(), s.get(), pair.get()};
  Ref<> globals = make_dict();
  dict_set_text(globals, "__builtins__", current_builtins());
  Watchdog dog;
  unsigned seed = 12345;
  // A linear congruential generator with a fixed seed, so each run tries the same programs and a
  // failure can be repeated. Unsigned overflow is well defined, and the upper bits are used
  // because the low ones repeat after short cycles.
  auto rnd = [&seed](int n) {
    seed = seed * 1103515245u + 12345u;
    return int((seed >> 16) % unsigned(n));
  };
  int accepted = 0;
  for (int trial = 0; trial < 60000; trial++) {
    Bytes code;
    int n = 2 + rnd(14);
    for (int i = 0; i < n; i++) {
      const Op& o = ops[rnd(int(sizeof ops / sizeof ops[0]))];
      code.push_back(char(o.op));
      if (has_argument(o.op)) {
        int a = o.lo + rnd(o.hi - o.lo + 1);
        code.push_back(char(a & 255));
        code.push_back(char(a >> 8));
      }
    }
    // A valid ending, so that programs whose last random instruction falls through are not all
    // refused for running off the end.
    code += B({CONST_LOAD, 0, 0, RETURN_TOP});
    Ref<> co = make_code(code, consts, 0, 2);
    ASSERT_TRUE(co);
    if (verify_code(co) != 0) {
      error_clear();
      continue;
    }
    accepted++;
    IGNORE_LEAKS_BEGIN();
    dog.arm(100);
    Ref<> r = run_code(co, globals, globals);
    // The alarm may have struck just as the code finished. After disarming, the pending interrupt
    // is consumed, or it would be raised in the next trial.
    dog.arm(0);
    (void)interrupt_occurred();
    IGNORE_LEAKS_END();
    // Raising an exception is an acceptable outcome; the trial is about the evaluator surviving.
    if (!r) error_clear();
  }
  // One program in a hundred must get past the verifier, or the evaluator was hardly exercised.
  EXPECT_GT(accepted, 600);
}

TEST_F(MarshalTest, DamagedCompiledFiles) {
  // A writable array is needed because mkdtemp fills in the final letters in place; dir points
  // into it.
  char dir_template[] = "/tmp/quelm_marshal_test_XXXXXX";
  char* dir = mkdtemp(dir_template);
  ASSERT_TRUE(dir);
  std::string base(dir);
  // Holds a compiled file with no source beside it, so the importer has nothing to fall back on.
  std::string lone = base + "/lone";
  ASSERT_EQ(mkdir(lone.c_str(), 0777), 0);
  std::string src = base + "/qmsample.qm";
  std::string qmc = src + "c";
  std::string lone_qmc = lone + "/qmlone.qmc";
  write_file(src, SAMPLE_SOURCE);
  // A fixed modification time makes the time stamp in the compiled file predictable. It has to be
  // set before the first import writes that file.
  struct utimbuf times = {1000000000, 1000000000};
  ASSERT_EQ(utime(src.c_str(), &times), 0);

  Object* path = sys_get("path");
  ASSERT_TRUE(path && is_list(path));
  // A copy of the search path, taken before the insertions so that it can be put back at the end.
  Ref<> saved = list_slice(path, 0, list_len(path));
  Ref<> d1 = make_string(base);
  Ref<> d2 = make_string(lone);
  list_insert(path, 0, d1);
  list_insert(path, 0, d2);
  Object* table = module_table();

  // Compiles the source and writes the compiled file, whose bytes are the basis for all the damage
  // below.
  Ref<> m = import_by_name("qmsample");
  ASSERT_TRUE(m) << take_error();
  Bytes good = read_file(qmc);
  ASSERT_GT(good.size(), 8u);
  EXPECT_EQ(good.substr(0, 4), B({0x04, 0x17, 0x0d, 0x0a}));
  // The time stamp, lowest byte first: 1000000000 is 0x3b9aca00.
  EXPECT_EQ(good.substr(4, 4), B({0x00, 0xca, 0x9a, 0x3b}));  // 1000000000

  Watchdog dog;
  int loaded = 0, failed = 0;
  auto attempt = [&](const Bytes& damaged, size_t pos) {
    // Beside its source: the import always succeeds unless the damaged
    // code itself loads, verifies and then raises.
    write_file(qmc, damaged);
    // A module still in the table would be returned without touching the disk. Deleting may set an
    // error when an earlier import failed and left no entry, hence the clearing.
    dict_del_text(table, "qmsample");
    error_clear();
    dog.arm(300);
    Ref<> a = import_by_name("qmsample");
    dog.arm(0);
    (void)interrupt_occurred();
    check_result(a, "beside source", pos);
    // A compiled file that was refused has been rewritten.
    Bytes now = read_file(qmc);
    // The source and its time stamp stay the same, so a rewritten file must equal the good one
    // byte for byte; otherwise the damaged file was accepted and left alone.
    EXPECT_TRUE(now == good || now == damaged) << "at " << pos;
    // Alone: success or an exception.
    write_file(lone_qmc, damaged);
    dict_del_text(table, "qmlone");
    error_clear();
    dog.arm(300);
    Ref<> b = import_by_name("qmlone");
    dog.arm(0);
    (void)interrupt_occurred();
    (b ? loaded : failed)++;
    check_result(b, "lone", pos);
  };
  IGNORE_LEAKS_BEGIN();
  // Lengths below 8 cut into the header, longer ones into the serialised code.
  for (size_t len = 0; len < good.size(); len += 2) attempt(good.substr(0, len), len);
  for (size_t pos = 0; pos < good.size(); pos++) {
    for (int mu : {0x00, 0xff, (static_cast<unsigned char>(good[pos]) ^ 0x01)}) {
      Bytes damaged = good;
      damaged[pos] = char(mu);
      attempt(damaged, pos);
    }
  }
  IGNORE_LEAKS_END();
  EXPECT_GT(failed, 0);
  EXPECT_GT(loaded, 0);

  // A directory where the compiled file should go never fails the import.
  unlink(qmc.c_str());
  // With a directory of that name, the compiled file can be neither read nor written, and the
  // import has to manage from the source alone.
  ASSERT_EQ(mkdir(qmc.c_str(), 0777), 0);
  dict_del_text(table, "qmsample");
  Ref<> c = import_by_name("qmsample");
  EXPECT_TRUE(c) << take_error();
  rmdir(qmc.c_str());

  // Restore sys.path and clean up.
  list_set_slice(path, 0, list_len(path), saved);
  dict_del_text(table, "qmsample");
  dict_del_text(table, "qmlone");
  error_clear();
  // Files go before their directories, since rmdir removes only empty ones. Unlinking a file that
  // is already gone does no harm here.
  unlink(src.c_str());
  unlink(qmc.c_str());
  unlink(lone_qmc.c_str());
  rmdir(lone.c_str());
  rmdir(base.c_str());
}

}  // namespace
}  // namespace quelm
