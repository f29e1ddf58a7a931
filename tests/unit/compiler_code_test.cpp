// Tests of the code object type: construction and its validation, the
// read-only attributes, representation, ordering, hash, the opcode table
// and the debugging listing.
#include <gtest/gtest.h>

#include <string>

#include "compiler_test_util.h"
#include "objects/intobject.h"
#include "objects/listobject.h"

namespace quelm {
namespace {

using namespace compilertest;

// Pins down what a code object accepts, exposes and prints, partly with objects built by hand from
// raw bytes and partly with objects compiled from source text. The hand-made ones mostly go
// through make, which fixes everything but the counts, flags and bytecode, so a test can vary one
// part and know what caused a difference. The compiled functions are reached as constants of the
// module's code, which is where their bodies are stored. Rejected constructions go through
// expect_bad_call, which checks for both a null result and the exact SystemError.
class CompilerCodeTest : public CompilerTestBase {
 protected:
  Ref<> str(const char* s) { return make_string_from_text(s); }
  Ref<> bytes(std::initializer_list<unsigned char> b) {
    std::string s(b.begin(), b.end());
    return make_string(s.data(), static_cast<int64_t>(s.size()));
  }
  Ref<> tuple_of(std::initializer_list<Object*> items) { return pack_tuple(items); }
  Ref<> make(int argcount, int nlocals, int flags, const Ref<>& code) {
    Ref<> empty = make_tuple(0);
    Ref<> fn = str("file.qm");
    Ref<> nm = str("f");
    return new_code_object(argcount, nlocals, flags, code, empty, empty, empty, fn, nm);
  }
  void expect_bad_call(Ref<> r) {
    EXPECT_FALSE(r);
    Ref<> t, v, tb;
    error_take(&t, &v, &tb);
    EXPECT_EQ(t.get(), SystemError);
    EXPECT_EQ(text_of(v), "bad argument to internal function");
  }
};

TEST_F(CompilerCodeTest, OpcodeTable) {
  // The numbers themselves are under test: bytes written by hand in the tests below, such as 0x7f
  // (127, LINE_NUMBER) and 0x53 (83, RETURN_TOP), depend on them.
  EXPECT_EQ(CONST_LOAD, 100);
  EXPECT_EQ(LINE_NUMBER, 127);
  EXPECT_EQ(BLOCK_LOOP, 120);
  EXPECT_EQ(SLICE_BUILD, 133);
  EXPECT_STREQ(opcode_name(83), "RETURN_TOP");
  EXPECT_STREQ(opcode_name(90), "NAME_STORE");
  // The numbering has holes. 94, for instance, lies between the valid 90 and 100 but has no name.
  EXPECT_EQ(opcode_name(5), nullptr);
  EXPECT_EQ(opcode_name(94), nullptr);
  EXPECT_EQ(opcode_name(255), nullptr);
  EXPECT_TRUE(is_valid_opcode(116));
  EXPECT_FALSE(is_valid_opcode(115));
  int count = 0;
  for (int i = 0; i < 256; i++) count += is_valid_opcode(i);
  EXPECT_EQ(count, 79);
  // Opcodes from 90 up carry a two-byte argument, so this boundary decides whether an instruction
  // takes three bytes or one.
  EXPECT_EQ(HAVE_ARGUMENT, 90);
  EXPECT_FALSE(has_argument(89));
  EXPECT_TRUE(has_argument(90));
}

TEST_F(CompilerCodeTest, ConstructionKeepsFields) {
  // LINE_NUMBER 5, then RETURN_TOP; the argument is stored low byte first.
  Ref<> code = bytes({0x7f, 0x05, 0x00, 0x53});
  Ref<> x = str("x"), a = str("a"), b = str("b");
  Ref<> consts = tuple_of({None});
  Ref<> names = tuple_of({x.get()});
  Ref<> varnames = tuple_of({a.get(), b.get()});
  Ref<> fn = str("m.qm");
  Ref<> nm = str("g");
  Ref<> co = new_code_object(1, 2, 3, code, consts, names, varnames, fn, nm);
  ASSERT_TRUE(co);
  CodeObject* c = as_code(co);
  EXPECT_EQ(c->co_argcount, 1);
  EXPECT_EQ(c->co_nlocals, 2);
  EXPECT_EQ(c->co_flags, 3);
  // From here on pointers are compared: the object must hold the very objects passed in, not equal
  // copies.
  EXPECT_EQ(c->co_code, code.get());
  EXPECT_EQ(c->co_consts, consts.get());
  EXPECT_EQ(c->co_names, names.get());
  EXPECT_EQ(c->co_varnames, varnames.get());
  EXPECT_EQ(c->co_filename, fn.get());
  EXPECT_EQ(c->co_name, nm.get());
  EXPECT_EQ(c->co_exec_cache, nullptr);
  // The code object owns one reference to its bytecode string. The count is read while it is
  // alive, and destroying it must give back exactly that one.
  int32_t before = code->refcount;
  co.reset();
  EXPECT_EQ(code->refcount, before - 1);
}

TEST_F(CompilerCodeTest, ConstructionValidates) {
  Ref<> code = bytes({0x53});
  Ref<> empty = make_tuple(0);
  Ref<> fn = str("f.qm");
  Ref<> nm = str("n");
  Ref<> list = make_list(0);
  // Each call spoils a single argument and leaves the rest valid, so a failure points at the check
  // for that argument. They run in parameter order: negative counts, bytecode that is no string,
  // lists in place of the three tuples, then a file name and a name that are no strings.
  expect_bad_call(new_code_object(-1, 0, 0, code, empty, empty, empty, fn, nm));
  expect_bad_call(new_code_object(0, -1, 0, code, empty, empty, empty, fn, nm));
  expect_bad_call(new_code_object(0, 0, 0, empty, empty, empty, empty, fn, nm));
  expect_bad_call(new_code_object(0, 0, 0, code, list, empty, empty, fn, nm));
  expect_bad_call(new_code_object(0, 0, 0, code, empty, list, empty, fn, nm));
  expect_bad_call(new_code_object(0, 0, 0, code, empty, empty, list, fn, nm));
  expect_bad_call(new_code_object(0, 0, 0, code, empty, empty, empty, empty, nm));
  expect_bad_call(new_code_object(0, 0, 0, code, empty, empty, empty, fn, None));
  Ref<> a = str("a"), one = make_int(1);
  // A tuple of the right type is still refused when an item is not a string; here the second item
  // is the int 1.
  Ref<> bad_names = tuple_of({a.get(), one.get()});
  expect_bad_call(new_code_object(0, 0, 0, code, empty, bad_names, empty, fn, nm));
  expect_bad_call(new_code_object(0, 0, 0, code, empty, empty, bad_names, fn, nm));
  // Flags may hold anything, and nlocals need not match varnames.
  Ref<> ok = new_code_object(0, 7, -12345, code, empty, empty, empty, fn, nm);
  EXPECT_TRUE(ok);
}

TEST_F(CompilerCodeTest, Attributes) {
  Compiled r = compile_text("def f(a, b): return a\n");
  ASSERT_TRUE(r.code);
  // The function body is the first constant the module needs, hence index 0.
  Object* f = const_item(r.code, 0);
  ASSERT_TRUE(is_code(f));
  Ref<> v = get_attribute(f, "co_argcount");
  ASSERT_TRUE(v);
  EXPECT_EQ(int_value(v), 2);
  v = get_attribute(f, "co_nlocals");
  EXPECT_EQ(int_value(v), 2);
  v = get_attribute(f, "co_flags");
  EXPECT_EQ(int_value(v), 3);
  v = get_attribute(f, "co_name");
  EXPECT_EQ(text_of(v), "f");
  v = get_attribute(f, "co_filename");
  EXPECT_EQ(text_of(v), "<test>");
  v = get_attribute(f, "co_varnames");
  // Reading the attribute hands out the stored object itself, so identity is tested, not equality.
  EXPECT_EQ(v.get(), as_code(f)->co_varnames);
  v = get_attribute(f, "co_code");
  EXPECT_EQ(v.get(), as_code(f)->co_code);
  v = get_attribute(f, "co_consts");
  EXPECT_EQ(v.get(), as_code(f)->co_consts);
  v = get_attribute(f, "co_names");
  EXPECT_EQ(v.get(), as_code(f)->co_names);
  v = get_attribute(f, "__members__");
  ASSERT_TRUE(v);
  ASSERT_TRUE(is_list(v));
  EXPECT_EQ(list_len(v), 9);
  EXPECT_EQ(text_of(list_item(v, 0)), "co_argcount");

  v = get_attribute(f, "co_nothing");
  EXPECT_FALSE(v);
  EXPECT_EQ(error_current(), AttributeError);
  error_clear();

  Ref<> nm = str("g");
  // Writing must fail with -1 and an error set, and must leave the old name in place, which the
  // last check confirms.
  EXPECT_EQ(set_attribute(f, "co_name", nm), -1);
  EXPECT_TRUE(error_current());
  error_clear();
  EXPECT_EQ(text_of(as_code(f)->co_name), "f");
}

TEST_F(CompilerCodeTest, Representation) {
  Compiled r = compile_text("\ndef f(): pass\n");
  ASSERT_TRUE(r.code);
  Object* f = const_item(r.code, 0);
  Ref<> s = to_repr(f);
  ASSERT_TRUE(s);
  char expected[200];
  snprintf(expected, sizeof expected, "<code object f at %lx, file \"<test>\", line 2>",
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(f)));
  EXPECT_EQ(text_of(s), expected);

  // Bytecode without any LINE_NUMBER has no first line, which shows as -1. The address differs
  // from run to run, so just the start and the end of the text are compared.
  Ref<> co = make(0, 0, 0, bytes({0x53}));
  ASSERT_TRUE(co);
  s = to_repr(co);
  std::string t = text_of(s);
  EXPECT_EQ(t.substr(t.size() - 8), "line -1>") << t;
  EXPECT_EQ(t.rfind("<code object f at ", 0), 0u) << t;
  // An argument byte pair 0x34 0x12 means 0x1234.
  co = make(0, 0, 0, bytes({0x7f, 0x34, 0x12, 0x53}));
  s = to_repr(co);
  t = text_of(s);
  EXPECT_EQ(t.substr(t.size() - 10), "line 4660>") << t;
  EXPECT_EQ(code_first_line(as_code(co)), 4660);
}

TEST_F(CompilerCodeTest, ComparisonAndHash) {
  Ref<> code = bytes({0x53});
  Ref<> a = make(1, 0, 0, code);
  Ref<> b = make(2, 0, 0, code);
  // Same bytes in a separate string object: equality and hash must go by content, not by the
  // identity of the parts.
  Ref<> a2 = make(1, 0, 0, bytes({0x53}));
  EXPECT_LT(compare_objects(a, b), 0);
  EXPECT_GT(compare_objects(b, a), 0);
  EXPECT_EQ(compare_objects(a, a2), 0);
  EXPECT_EQ(hash_of(a), hash_of(a2));
  Ref<> c = make(1, 1, 0, code);
  EXPECT_LT(compare_objects(a, c), 0);
  Ref<> d = make(1, 0, 4, code);
  EXPECT_LT(compare_objects(a, d), 0);
  Ref<> e = make(1, 0, 0, bytes({0x54}));
  EXPECT_LT(compare_objects(a, e), 0);
  // Extreme counts compare by sign, never by an overflowing difference.
  Ref<> lo = make(0, 0, INT32_MIN, code);
  Ref<> hi = make(0, 0, INT32_MAX, code);
  // In 32 bits, lo - hi would wrap from -4294967295 to 1 and order the two the wrong way round.
  EXPECT_LT(compare_objects(lo, hi), 0);
  EXPECT_NE(hash_of(a), -1);
}

TEST_F(CompilerCodeTest, EqualFunctionBodiesShareAConstant) {
  // Both lambdas stand on one line, so their bytecode, including its LINE_NUMBER, is identical and
  // the constant table keeps one entry, index 0. On different lines they would differ. Index 1 is
  // the None the module returns.
  Compiled r = compile_text("f = (lambda: 1, lambda: 1)\n");
  ASSERT_TRUE(r.code);
  EXPECT_EQ(ops(r.code),
            "CONST_LOAD 0, FUNCTION_MAKE 0, CONST_LOAD 0, FUNCTION_MAKE 0, TUPLE_BUILD 2, "
            "NAME_STORE 0, CONST_LOAD 1, RETURN_TOP");
}

TEST_F(CompilerCodeTest, Disassembly) {
  Compiled r = compile_text("while a: pass\n");
  ASSERT_TRUE(r.code);
  // Relative jumps count from the end of their own three-byte instruction: BLOCK_LOOP at 6 gives 9
  // + 18 = 27, and the conditional jump at 15 gives 18 + 7 = 25. JUMP_ABS holds the offset itself.
  // The test value stays on the stack across the conditional jump, so both 18 and 25 begin with a
  // STACK_DROP.
  Ref<> d = disassemble_code(as_code(r.code));
  ASSERT_TRUE(d);
  EXPECT_EQ(text_of(d),
            "    0 LINE_NUMBER 0\n"
            "    3 LINE_NUMBER 1\n"
            "    6 BLOCK_LOOP 18 -> 27\n"
            "    9 LINE_NUMBER 1\n"
            "   12 NAME_LOAD 0\n"
            "   15 JUMP_REL_IF_FALSE 7 -> 25\n"
            "   18 STACK_DROP\n"
            "   19 LINE_NUMBER 1\n"
            "   22 JUMP_ABS 9\n"
            "   25 STACK_DROP\n"
            "   26 BLOCK_POP\n"
            "   27 CONST_LOAD 0\n"
            "   30 RETURN_TOP\n");
}

}  // namespace
}  // namespace quelm
