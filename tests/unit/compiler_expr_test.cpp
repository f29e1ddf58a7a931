// Compiler tests for expressions and assignment targets: literals, atoms
// and displays, trailers, subscripts and slices, every operator, the
// comparison and boolean jump layouts, lambdas, targets, name mangling and
// the compile errors of this level.
#include <gtest/gtest.h>

#include <string>

#include "compiler_test_util.h"
#include "objects/complexobject.h"
#include "objects/floatobject.h"
#include "objects/intobject.h"
#include "objects/longobject.h"
#include "objects/sliceobject.h"

namespace quelm {
namespace {

using namespace compilertest;

// Compiles short pieces of source and compares the resulting instructions, as text, with the exact
// sequence expected. Expressions go through eval_ops and assignments or deletions through
// stmt_ops; both cut off the fixed start or end of the listing so that a test shows just the code
// in question. Each piece is compiled by itself, so name and constant indexes start at 0 and
// follow the order in which the compiler first meets them, which makes the indexes evidence of
// evaluation order. Tests that need the constants, names or flags keep the code object and look
// inside it, and invalid source goes through expect_error.
class CompilerExprTest : public CompilerTestBase {
 protected:
  // The body of an eval_input, without its leading LINE_NUMBER 0 and final
  // RETURN_TOP.
  std::string eval_ops(const std::string& src) {
    Ref<> code = eval_code(src);
    // The marker text makes the caller's comparison fail visibly instead of going on with a null
    // object.
    if (!code) return "<failed>";
    std::string l = listing(code);
    const std::string head = "LINE_NUMBER 0, ";
    const std::string tail = ", RETURN_TOP";
    // These are EXPECT checks because the ASSERT forms return without a value and can't be used in
    // a function that returns a string. For the source "a" the full listing "LINE_NUMBER 0,
    // NAME_LOAD 0, RETURN_TOP" is cut down to "NAME_LOAD 0".
    EXPECT_EQ(l.rfind(head, 0), 0u) << l;
    EXPECT_GE(l.size(), head.size() + tail.size());
    EXPECT_EQ(l.substr(l.size() - tail.size()), tail) << l;
    return l.substr(head.size(), l.size() - head.size() - tail.size());
  }
  // The statement code of a one-line module, without line numbers and the
  // final CONST_LOAD None / RETURN_TOP.
  std::string stmt_ops(const std::string& src) {
    Ref<> code = expect_compiled(src + "\n");
    if (!code) return "<failed>";
    std::string l = ops(code);
    // Searching from the end finds the closing load of None and keeps constants used by the
    // statement: "a = 1" gives "CONST_LOAD 0, NAME_STORE 0, CONST_LOAD 1, RETURN_TOP", of which
    // the first two remain.
    size_t cut = l.rfind(", CONST_LOAD ");
    return l.substr(0, cut);
  }
  static Ref<> eval_code(const std::string& src) { return expect_compiled(src + "\n", eval_input); }
};

TEST_F(CompilerExprTest, BinaryOperators) {
  struct Case {
    const char* src;
    const char* op;
  } cases[] = {
      {"a * b", "INFIX_MUL"},    {"a / b", "INFIX_DIV"},    {"a % b", "INFIX_MOD"},
      {"a + b", "INFIX_ADD"},    {"a - b", "INFIX_SUB"},    {"a << b", "INFIX_LSHIFT"},
      {"a >> b", "INFIX_RSHIFT"}, {"a & b", "INFIX_AND"},   {"a ^ b", "INFIX_XOR"},
      {"a | b", "INFIX_OR"},     {"a ** b", "INFIX_POW"},
  };
  // The left operand is loaded first, so it lies below the right one when the operator runs.
  for (auto& c : cases)
    EXPECT_EQ(eval_ops(c.src), std::string("NAME_LOAD 0, NAME_LOAD 1, ") + c.op) << c.src;
}

TEST_F(CompilerExprTest, BinaryLevelsAreLeftAssociative) {
  // Grouping shows in where the operators fall: INFIX_SUB comes before c is loaded, so a - b is
  // finished first. In the next case INFIX_ADD has to wait for b * c.
  EXPECT_EQ(eval_ops("a - b + c"), "NAME_LOAD 0, NAME_LOAD 1, INFIX_SUB, NAME_LOAD 2, INFIX_ADD");
  EXPECT_EQ(eval_ops("a + b * c"), "NAME_LOAD 0, NAME_LOAD 1, NAME_LOAD 2, INFIX_MUL, INFIX_ADD");
  EXPECT_EQ(eval_ops("a | b ^ c & d"),
            "NAME_LOAD 0, NAME_LOAD 1, NAME_LOAD 2, NAME_LOAD 3, INFIX_AND, INFIX_XOR, INFIX_OR");
}

TEST_F(CompilerExprTest, PowerBindsRightAndAboveUnaryMinus) {
  // Both INFIX_POW come last, so b ** c is computed before a is raised to it. In the next case the
  // minus applies to the finished power: -a ** b is -(a ** b).
  EXPECT_EQ(eval_ops("a ** b ** c"), "NAME_LOAD 0, NAME_LOAD 1, NAME_LOAD 2, INFIX_POW, INFIX_POW");
  EXPECT_EQ(eval_ops("-a ** b"), "NAME_LOAD 0, NAME_LOAD 1, INFIX_POW, PREFIX_MINUS");
  EXPECT_EQ(eval_ops("a.b ** 2"), "NAME_LOAD 0, ATTR_LOAD 1, CONST_LOAD 0, INFIX_POW");
}

TEST_F(CompilerExprTest, UnaryOperators) {
  EXPECT_EQ(eval_ops("-a"), "NAME_LOAD 0, PREFIX_MINUS");
  EXPECT_EQ(eval_ops("+a"), "NAME_LOAD 0, PREFIX_PLUS");
  EXPECT_EQ(eval_ops("~a"), "NAME_LOAD 0, PREFIX_INVERT");
  EXPECT_EQ(eval_ops("not a"), "NAME_LOAD 0, PREFIX_NOT");
  EXPECT_EQ(eval_ops("`a`"), "NAME_LOAD 0, PREFIX_REPR");
  // Nothing is folded: each minus sign in the source stays an instruction of its own.
  EXPECT_EQ(eval_ops("- - 1"), "CONST_LOAD 0, PREFIX_MINUS, PREFIX_MINUS");
}

TEST_F(CompilerExprTest, NegativeLiteralIsConstantThenMinus) {
  Ref<> co = eval_code("-1");
  ASSERT_TRUE(co);
  EXPECT_EQ(listing(co), "LINE_NUMBER 0, CONST_LOAD 0, PREFIX_MINUS, RETURN_TOP");
  // The constant is the positive 1; the sign exists just as the PREFIX_MINUS after it.
  EXPECT_EQ(int_value(const_item(co, 0)), 1);
}

TEST_F(CompilerExprTest, ComparisonCodes) {
  struct Case {
    const char* op;
    int code;
  } cases[] = {{"<", 0},  {"<=", 1}, {"==", 2},     {"!=", 3},     {"<>", 3},  {">", 4},
               {">=", 5}, {"in", 6}, {"not in", 7}, {"is", 8},     {"is not", 9}};
  // All comparisons share one opcode and differ in its argument. The two spellings of "not equal"
  // both give 3, and the two-word operators are a single instruction, not a comparison followed by
  // PREFIX_NOT.
  for (auto& c : cases)
    EXPECT_EQ(eval_ops(std::string("a ") + c.op + " b"),
              "NAME_LOAD 0, NAME_LOAD 1, COMPARE " + std::to_string(c.code))
        << c.op;
}

TEST_F(CompilerExprTest, ChainedComparisonEvaluatesMiddleOnce) {
  // STACK_DUP and STACK_ROT3 keep a spare b under the first comparison. If that is false, the jump
  // of 10 skips STACK_DROP (1), NAME_LOAD, COMPARE and JUMP_REL (3 each) and lands on STACK_SWAP,
  // STACK_DROP, which remove the spare b and leave the result. If it is true, b serves as the left
  // operand of the second comparison and JUMP_REL 2 passes over that clean-up.
  EXPECT_EQ(eval_ops("a < b < c"),
            "NAME_LOAD 0, NAME_LOAD 1, STACK_DUP, STACK_ROT3, COMPARE 0, JUMP_REL_IF_FALSE 10, "
            "STACK_DROP, NAME_LOAD 2, COMPARE 0, JUMP_REL 2, STACK_SWAP, STACK_DROP");
  // Every failing comparison goes to the same clean-up: the first jump covers 12 bytes up to the
  // end of the second conditional jump, plus that jump's own 10, which makes 22.
  EXPECT_EQ(eval_ops("a < b == c > d"),
            "NAME_LOAD 0, NAME_LOAD 1, STACK_DUP, STACK_ROT3, COMPARE 0, JUMP_REL_IF_FALSE 22, "
            "STACK_DROP, NAME_LOAD 2, STACK_DUP, STACK_ROT3, COMPARE 2, JUMP_REL_IF_FALSE 10, "
            "STACK_DROP, NAME_LOAD 3, COMPARE 4, JUMP_REL 2, STACK_SWAP, STACK_DROP");
}

TEST_F(CompilerExprTest, BooleanOperatorsShortCircuit) {
  // The jump leaves the tested value on the stack, so a false a is itself the result. Otherwise
  // STACK_DROP removes it and b takes its place; the distance 4 is that drop (1) plus NAME_LOAD
  // (3).
  EXPECT_EQ(eval_ops("a and b"), "NAME_LOAD 0, JUMP_REL_IF_FALSE 4, STACK_DROP, NAME_LOAD 1");
  // Both jumps go straight to the end of the expression: 11 is 1 + 3 + 3 up to the end of the
  // second jump, plus its 4.
  EXPECT_EQ(eval_ops("a or b or c"),
            "NAME_LOAD 0, JUMP_REL_IF_TRUE 11, STACK_DROP, NAME_LOAD 1, JUMP_REL_IF_TRUE 4, "
            "STACK_DROP, NAME_LOAD 2");
  EXPECT_EQ(eval_ops("not a and b"),
            "NAME_LOAD 0, PREFIX_NOT, JUMP_REL_IF_FALSE 4, STACK_DROP, NAME_LOAD 1");
}

TEST_F(CompilerExprTest, Displays) {
  EXPECT_EQ(eval_ops("()"), "TUPLE_BUILD 0");
  EXPECT_EQ(eval_ops("[]"), "LIST_BUILD 0");
  EXPECT_EQ(eval_ops("{}"), "DICT_NEW 0");
  // Parentheses alone build nothing; it is the comma that makes the tuple in the next line.
  EXPECT_EQ(eval_ops("(a)"), "NAME_LOAD 0");
  EXPECT_EQ(eval_ops("(a,)"), "NAME_LOAD 0, TUPLE_BUILD 1");
  EXPECT_EQ(eval_ops("a, b"), "NAME_LOAD 0, NAME_LOAD 1, TUPLE_BUILD 2");
  EXPECT_EQ(eval_ops("[a]"), "NAME_LOAD 0, LIST_BUILD 1");
  EXPECT_EQ(eval_ops("[a, b,]"), "NAME_LOAD 0, NAME_LOAD 1, LIST_BUILD 2");
  EXPECT_EQ(eval_ops("`a, b`"), "NAME_LOAD 0, NAME_LOAD 1, TUPLE_BUILD 2, PREFIX_REPR");
}

TEST_F(CompilerExprTest, DictionaryValuesBeforeKeys) {
  Ref<> co = eval_code("{k1: v1, k2: v2}");
  ASSERT_TRUE(co);
  // The dictionary is duplicated for each pair because ITEM_STORE uses up its operands: value,
  // container and key, with the key on top. STACK_SWAP brings the copy above the value, giving the
  // same order as the assignment x[k] = v.
  EXPECT_EQ(ops(co),
            "DICT_NEW 0, STACK_DUP, NAME_LOAD 0, STACK_SWAP, NAME_LOAD 1, ITEM_STORE, STACK_DUP, "
            "NAME_LOAD 2, STACK_SWAP, NAME_LOAD 3, ITEM_STORE, RETURN_TOP");
  // Names are numbered at first use, so v1 standing before k1 proves that each value is evaluated
  // ahead of its key.
  EXPECT_EQ(names_of(as_code(co)->co_names), "v1,k1,v2,k2");
}

TEST_F(CompilerExprTest, Calls) {
  EXPECT_EQ(eval_ops("f()"), "NAME_LOAD 0, OBJECT_CALL 0");
  EXPECT_EQ(eval_ops("f(a, b)"), "NAME_LOAD 0, NAME_LOAD 1, NAME_LOAD 2, OBJECT_CALL 2");
  Ref<> co = eval_code("f(a, b=1)");
  ASSERT_TRUE(co);
  // The call argument packs two counts: positional arguments in the low byte, keyword pairs in the
  // high byte. One of each gives 1 + 1 * 256 = 257, and two keywords below give 2 * 256 = 512. A
  // keyword's name is pushed as a string constant before its value.
  EXPECT_EQ(ops(co), "NAME_LOAD 0, NAME_LOAD 1, CONST_LOAD 0, CONST_LOAD 1, OBJECT_CALL 257, RETURN_TOP");
  EXPECT_EQ(text_of(const_item(co, 0)), "b");
  EXPECT_EQ(eval_ops("f(x=1, y=2)"),
            "NAME_LOAD 0, CONST_LOAD 0, CONST_LOAD 1, CONST_LOAD 2, CONST_LOAD 3, OBJECT_CALL 512");
  EXPECT_EQ(eval_ops("f(a)(b)"), "NAME_LOAD 0, NAME_LOAD 1, OBJECT_CALL 1, NAME_LOAD 2, OBJECT_CALL 1");
}

TEST_F(CompilerExprTest, ArgumentCountLimits) {
  std::string args;
  for (int i = 0; i < 255; i++) args += "a,";
  for (int i = 0; i < 255; i++) args += "k" + std::to_string(i) + "=1,";
  // Each kind has its own limit of 255, so these 510 arguments are accepted. The packed count is
  // 255 + 255 * 256 = 65535, the largest two-byte argument; one more of either kind would not fit
  // its byte.
  Ref<> co = eval_code("f(" + args + ")");
  ASSERT_TRUE(co);
  std::string l = listing(co);
  EXPECT_NE(l.find("OBJECT_CALL 65535"), std::string::npos);

  std::string many;
  for (int i = 0; i < 256; i++) many += "a,";
  expect_error("f(" + many + ")\n", "SyntaxError", "more than 255 arguments");
  std::string kws;
  for (int i = 0; i < 256; i++) kws += "k" + std::to_string(i) + "=1,";
  expect_error("f(" + kws + ")\n", "SyntaxError", "more than 255 arguments");
}

TEST_F(CompilerExprTest, CallErrors) {
  expect_error("\n\n\n\n\n\nf(a=1, 2)\n", "SyntaxError", "non-keyword arg after keyword arg (line 7)");
  expect_error("f(a=1, 2)\n", "SyntaxError", "non-keyword arg after keyword arg");
  expect_error("f(a.b=1)\n", "SyntaxError", "keyword can't be an expression");
  expect_error("f(1=1)\n", "SyntaxError", "keyword can't be an expression");
  // Parentheses make the keyword an expression.
  expect_error("f((x)=1)\n", "SyntaxError", "keyword can't be an expression");
}

TEST_F(CompilerExprTest, AttributesAndSubscripts) {
  EXPECT_EQ(eval_ops("x.y"), "NAME_LOAD 0, ATTR_LOAD 1");
  EXPECT_EQ(eval_ops("x[a]"), "NAME_LOAD 0, NAME_LOAD 1, ITEM_LOAD");
  EXPECT_EQ(eval_ops("x[a, b]"), "NAME_LOAD 0, NAME_LOAD 1, NAME_LOAD 2, TUPLE_BUILD 2, ITEM_LOAD");
  // The trailing comma makes the key a one-item tuple, unlike x[a], where a itself is the key.
  EXPECT_EQ(eval_ops("x[a,]"), "NAME_LOAD 0, NAME_LOAD 1, TUPLE_BUILD 1, ITEM_LOAD");
}

TEST_F(CompilerExprTest, SimpleSlices) {
  // A missing bound pushes nothing; which bounds are on the stack is told by the choice among four
  // opcodes.
  EXPECT_EQ(eval_ops("x[:]"), "NAME_LOAD 0, SLICE_LOAD");
  EXPECT_EQ(eval_ops("x[a:]"), "NAME_LOAD 0, NAME_LOAD 1, SLICE_LOAD_LO");
  EXPECT_EQ(eval_ops("x[:b]"), "NAME_LOAD 0, NAME_LOAD 1, SLICE_LOAD_HI");
  EXPECT_EQ(eval_ops("x[a:b]"), "NAME_LOAD 0, NAME_LOAD 1, NAME_LOAD 2, SLICE_LOAD_LOHI");
}

TEST_F(CompilerExprTest, ExtendedSlicesBuildSliceObjects) {
  // A second colon or a comma leaves the simple form: a slice object is built and then used as an
  // ordinary key with ITEM_LOAD.
  EXPECT_EQ(eval_ops("x[a:b:c]"),
            "NAME_LOAD 0, NAME_LOAD 1, NAME_LOAD 2, NAME_LOAD 3, SLICE_BUILD 3, ITEM_LOAD");
  Ref<> co = eval_code("x[::]");
  ASSERT_TRUE(co);
  // Here missing parts can't be left out, so each is filled with None; the three loads share one
  // constant.
  EXPECT_EQ(ops(co), "NAME_LOAD 0, CONST_LOAD 0, CONST_LOAD 0, CONST_LOAD 0, SLICE_BUILD 3, ITEM_LOAD, RETURN_TOP");
  EXPECT_EQ(const_item(co, 0), None);
  // Inside a comma list even a slice with one colon becomes an object, built from two parts since
  // no step was written.
  EXPECT_EQ(eval_ops("x[a:b, c]"),
            "NAME_LOAD 0, NAME_LOAD 1, NAME_LOAD 2, SLICE_BUILD 2, NAME_LOAD 3, TUPLE_BUILD 2, ITEM_LOAD");
  EXPECT_EQ(eval_ops("x[:, a]"),
            "NAME_LOAD 0, CONST_LOAD 0, CONST_LOAD 0, SLICE_BUILD 2, NAME_LOAD 1, TUPLE_BUILD 2, ITEM_LOAD");
  EXPECT_EQ(eval_ops("x[a::c]"),
            "NAME_LOAD 0, NAME_LOAD 1, CONST_LOAD 0, NAME_LOAD 2, SLICE_BUILD 3, ITEM_LOAD");
  // The second colon counts even with nothing after it: a step of None is pushed and three parts
  // are built.
  EXPECT_EQ(eval_ops("x[a:b:]"),
            "NAME_LOAD 0, NAME_LOAD 1, NAME_LOAD 2, CONST_LOAD 0, SLICE_BUILD 3, ITEM_LOAD");
}

TEST_F(CompilerExprTest, EllipsisSubscript) {
  Ref<> co = eval_code("x[...]");
  ASSERT_TRUE(co);
  EXPECT_EQ(ops(co), "NAME_LOAD 0, CONST_LOAD 0, ITEM_LOAD, RETURN_TOP");
  EXPECT_EQ(const_item(co, 0), Ellipsis);
}

TEST_F(CompilerExprTest, NumberLiterals) {
  struct IntCase {
    const char* src;
    int32_t value;
  } ints[] = {{"0", 0}, {"7", 7}, {"017", 15}, {"0x1F", 31}, {"0xffffffff", -1},
              {"2147483647", 2147483647}, {"0x80000000", INT32_MIN}, {"037777777777", -1}};
  // Hexadecimal and octal literals may use all 32 bits and are read as a signed pattern, so
  // 0xffffffff is -1 and 0x80000000 is the smallest int. In octal, 017 is 1 * 8 + 7 = 15.
  for (auto& c : ints) {
    Ref<> co = eval_code(c.src);
    ASSERT_TRUE(co) << c.src;
    Object* v = const_item(co, 0);
    ASSERT_TRUE(is_int(v)) << c.src;
    EXPECT_EQ(int_value(v), c.value) << c.src;
  }
  // One past the largest int is accepted with the L suffix. The comparison as double is exact,
  // since 2147483648 is a power of two.
  Ref<> co = eval_code("2147483648L");
  ASSERT_TRUE(co);
  EXPECT_TRUE(is_long(const_item(co, 0)));
  EXPECT_DOUBLE_EQ(long_to_double(const_item(co, 0)), 2147483648.0);

  co = eval_code("3j");
  ASSERT_TRUE(co);
  ASSERT_TRUE(is_complex(const_item(co, 0)));
  EXPECT_EQ(complex_real(const_item(co, 0)), 0.0);
  EXPECT_EQ(complex_imag(const_item(co, 0)), 3.0);

  co = eval_code("1.5J");
  ASSERT_TRUE(co);
  ASSERT_TRUE(is_complex(const_item(co, 0)));
  EXPECT_EQ(complex_imag(const_item(co, 0)), 1.5);

  struct FloatCase {
    const char* src;
    double value;
  } floats[] = {{"1e3", 1000.0}, {"1.5", 1.5}, {"1e", 1.0}, {".25", 0.25}, {"2.", 2.0},
                {"1E-2", 0.01}, {"0.5", 0.5}};
  // An exponent letter without digits, as in "1e", adds nothing to the value and still makes the
  // literal a float.
  for (auto& c : floats) {
    co = eval_code(c.src);
    ASSERT_TRUE(co) << c.src;
    Object* v = const_item(co, 0);
    ASSERT_TRUE(is_float(v)) << c.src;
    EXPECT_DOUBLE_EQ(float_value(v), c.value) << c.src;
  }
}

TEST_F(CompilerExprTest, IntegerLiteralTooLarge) {
  // Decimal literals stop at 2147483647, though the same value in hexadecimal, 0x80000000, is
  // accepted. Hexadecimal fails from 33 bits on, as the last case shows.
  expect_error("2147483648\n", "OverflowError", "integer literal too large");
  expect_error("x = 1\ny = 99999999999\n", "OverflowError", "integer literal too large (line 2)");
  expect_error("0x100000000\n", "OverflowError", "integer literal too large");
}

TEST_F(CompilerExprTest, ConstantsAreSharedByTypeAndValue) {
  // 1, 1.0 and 1L are equal in value but must keep their types, so each has its own entry.
  // Together with 'a' that makes four constants for seven items, and repeats load the index
  // already given.
  Ref<> co = eval_code("(1, 1.0, 1L, 1, 'a', 'a', 1.0)");
  ASSERT_TRUE(co);
  EXPECT_EQ(ops(co), "CONST_LOAD 0, CONST_LOAD 1, CONST_LOAD 2, CONST_LOAD 0, CONST_LOAD 3, "
                     "CONST_LOAD 3, CONST_LOAD 1, TUPLE_BUILD 7, RETURN_TOP");
  EXPECT_EQ(tuple_len(as_code(co)->co_consts), 4);
}

TEST_F(CompilerExprTest, StringLiterals) {
  struct Case {
    const char* src;
    std::string value;
  } cases[] = {
      {"'abc'", "abc"},
      {"\"abc\"", "abc"},
      {"''", ""},
      {"'''a'b'''", "a'b"},
      {"\"\"\"x\"\"\"", "x"},
      {"'\\x41'", "A"},
      {"'\\x4142'", "B"},
      {"'\\xg'", "\\xg"},
      {"'\\q'", "\\q"},
      {"'\\101'", "A"},
      {"'\\0'", std::string(1, '\0')},
      {"'\\1011'", "A1"},
      {"'\\a\\b\\f\\n\\r\\t\\v'", "\a\b\f\n\r\t\v"},
      {"'\\\\\\'\\\"'", "\\'\""},
      {"'''a\\\nb'''", "ab"},
      {"'a' \"b\" 'c'", "abc"},
  };
  // A hex escape takes in all the digits that follow and keeps the low byte: \x4142 becomes 0x42,
  // "B". An octal one stops after three digits, so \1011 is "A" and then "1". Unknown escapes, and
  // \x without a digit, keep their backslash. The NUL case needs the counted string constructor,
  // because a plain C string would end before it.
  for (auto& c : cases) {
    Ref<> co = eval_code(c.src);
    ASSERT_TRUE(co) << c.src;
    EXPECT_EQ(text_of(const_item(co, 0)), c.value) << c.src;
  }
}

TEST_F(CompilerExprTest, LambdaExpression) {
  Compiled r = compile_text("f = lambda x, y=2: x\n");
  ASSERT_TRUE(r.code);
  // The default value belongs to the enclosing code: it is pushed before the body, and
  // FUNCTION_MAKE 1 says that one default lies below the code object.
  EXPECT_EQ(ops(r.code), "CONST_LOAD 0, CONST_LOAD 1, FUNCTION_MAKE 1, NAME_STORE 0, CONST_LOAD 2, RETURN_TOP");
  EXPECT_EQ(int_value(const_item(r.code, 0)), 2);
  Object* lam = const_item(r.code, 1);
  ASSERT_TRUE(is_code(lam));
  CodeObject* lc = as_code(lam);
  // The body returns the value of its expression directly, with no closing load of None as in a
  // module. Its constant table still holds None, which is checked at the end.
  EXPECT_EQ(listing(lam), "LINE_NUMBER 1, LOCAL_LOAD 0, RETURN_TOP");
  EXPECT_EQ(lc->co_argcount, 2);
  EXPECT_EQ(lc->co_nlocals, 2);
  EXPECT_EQ(lc->co_flags, CODE_FAST_LOCALS | CODE_NEW_NAMESPACE);
  EXPECT_EQ(names_of(lc->co_varnames), "x,y");
  EXPECT_EQ(text_of(lc->co_name), "<lambda>");
  EXPECT_EQ(text_of(lc->co_filename), "<test>");
  ASSERT_EQ(tuple_len(lc->co_consts), 1);
  EXPECT_EQ(tuple_item(lc->co_consts, 0), None);
}

TEST_F(CompilerExprTest, LambdaWithoutParametersAndStarStar) {
  Compiled r = compile_text("f = lambda: y\ng = lambda *a, * * k: a\n");
  ASSERT_TRUE(r.code);
  CodeObject* f = as_code(const_item(r.code, 0));
  // y is not a parameter of the lambda, so it is read as a global and not with NAME_LOAD as at
  // module level.
  EXPECT_EQ(listing(f), "LINE_NUMBER 1, GLOBAL_LOAD 0, RETURN_TOP");
  EXPECT_EQ(f->co_argcount, 0);
  CodeObject* g = nullptr;
  // The second lambda is found by looking for a code constant other than f, so the test does not
  // depend on its index.
  for (int i = 0; i < tuple_len(as_code(r.code)->co_consts); i++)
    if (is_code(const_item(r.code, i)) && const_item(r.code, i) != f) g = as_code(const_item(r.code, i));
  ASSERT_TRUE(g);
  // The two stars in the source are separated by a space and must still count as the double star,
  // which gives the keyword flag.
  EXPECT_EQ(g->co_flags, CODE_FAST_LOCALS | CODE_NEW_NAMESPACE | CODE_EXTRA_ARGS | CODE_EXTRA_KEYWORDS);
  EXPECT_EQ(names_of(g->co_varnames), "a,k");
}

TEST_F(CompilerExprTest, AssignmentTargets) {
  EXPECT_EQ(stmt_ops("a = 1"), "CONST_LOAD 0, NAME_STORE 0");
  // The right side is evaluated first, so c gets name index 0. The stores after the unpacking then
  // run from left to right.
  EXPECT_EQ(stmt_ops("a, b = c"), "NAME_LOAD 0, TUPLE_UNPACK 2, NAME_STORE 1, NAME_STORE 2");
  EXPECT_EQ(stmt_ops("(a, (b, c)) = d"),
            "NAME_LOAD 0, TUPLE_UNPACK 2, NAME_STORE 1, TUPLE_UNPACK 2, NAME_STORE 2, NAME_STORE 3");
  EXPECT_EQ(stmt_ops("[a, b] = c"), "NAME_LOAD 0, LIST_UNPACK 2, NAME_STORE 1, NAME_STORE 2");
  EXPECT_EQ(stmt_ops("[a] = c"), "NAME_LOAD 0, LIST_UNPACK 1, NAME_STORE 1");
  EXPECT_EQ(stmt_ops("a, = c"), "NAME_LOAD 0, TUPLE_UNPACK 1, NAME_STORE 1");
  EXPECT_EQ(stmt_ops("x.y = v"), "NAME_LOAD 0, NAME_LOAD 1, ATTR_STORE 2");
  // The value is pushed first, then the container, then the key; slice bounds take the key's place
  // in the same way.
  EXPECT_EQ(stmt_ops("x[k] = v"), "NAME_LOAD 0, NAME_LOAD 1, NAME_LOAD 2, ITEM_STORE");
  EXPECT_EQ(stmt_ops("x[a:b] = v"), "NAME_LOAD 0, NAME_LOAD 1, NAME_LOAD 2, NAME_LOAD 3, SLICE_STORE_LOHI");
  EXPECT_EQ(stmt_ops("x[:] = v"), "NAME_LOAD 0, NAME_LOAD 1, SLICE_STORE");
  EXPECT_EQ(stmt_ops("x[a:] = v"), "NAME_LOAD 0, NAME_LOAD 1, NAME_LOAD 2, SLICE_STORE_LO");
  EXPECT_EQ(stmt_ops("x[:b] = v"), "NAME_LOAD 0, NAME_LOAD 1, NAME_LOAD 2, SLICE_STORE_HI");
  EXPECT_EQ(stmt_ops("x[a::] = v"),
            "NAME_LOAD 0, NAME_LOAD 1, NAME_LOAD 2, CONST_LOAD 0, CONST_LOAD 0, SLICE_BUILD 3, ITEM_STORE");
  EXPECT_EQ(stmt_ops("x()[0] = v"), "NAME_LOAD 0, NAME_LOAD 1, OBJECT_CALL 0, CONST_LOAD 0, ITEM_STORE");
  // Just the last trailer stores; the ones before it are ordinary loads that lead to the object
  // being changed.
  EXPECT_EQ(stmt_ops("x.a.b = v"), "NAME_LOAD 0, NAME_LOAD 1, ATTR_LOAD 2, ATTR_STORE 3");
}

TEST_F(CompilerExprTest, MultipleTargetsStoreLeftmostFirst) {
  // The value is duplicated for each target but the last, which uses up the original. Three
  // targets therefore need two STACK_DUP, as in the next case.
  EXPECT_EQ(stmt_ops("a = b = c"), "NAME_LOAD 0, STACK_DUP, NAME_STORE 1, NAME_STORE 2");
  Compiled r = compile_text("a = b = c = d\n");
  ASSERT_TRUE(r.code);
  EXPECT_EQ(ops(r.code), "NAME_LOAD 0, STACK_DUP, NAME_STORE 1, STACK_DUP, NAME_STORE 2, NAME_STORE 3, CONST_LOAD 0, RETURN_TOP");
  EXPECT_EQ(names_of(as_code(r.code)->co_names), "d,a,b,c");
}

TEST_F(CompilerExprTest, DeletionTargets) {
  EXPECT_EQ(stmt_ops("del a"), "NAME_DEL 0");
  EXPECT_EQ(stmt_ops("del a, b"), "NAME_DEL 0, NAME_DEL 1");
  // A parenthesised or bracketed list is deleted name by name, with no unpacking, and gives the
  // same code as the bare list.
  EXPECT_EQ(stmt_ops("del (a, b)"), "NAME_DEL 0, NAME_DEL 1");
  EXPECT_EQ(stmt_ops("del [a, b]"), "NAME_DEL 0, NAME_DEL 1");
  EXPECT_EQ(stmt_ops("del x.y"), "NAME_LOAD 0, ATTR_DEL 1");
  EXPECT_EQ(stmt_ops("del x[k]"), "NAME_LOAD 0, NAME_LOAD 1, ITEM_DEL");
  EXPECT_EQ(stmt_ops("del x[:]"), "NAME_LOAD 0, SLICE_DEL");
  EXPECT_EQ(stmt_ops("del x[a:]"), "NAME_LOAD 0, NAME_LOAD 1, SLICE_DEL_LO");
  EXPECT_EQ(stmt_ops("del x[:b]"), "NAME_LOAD 0, NAME_LOAD 1, SLICE_DEL_HI");
  EXPECT_EQ(stmt_ops("del x[a:b]"), "NAME_LOAD 0, NAME_LOAD 1, NAME_LOAD 2, SLICE_DEL_LOHI");
}

TEST_F(CompilerExprTest, BadTargets) {
  struct Case {
    const char* src;
    const char* msg;
  } cases[] = {
      {"x() = 1\n", "can't assign to function call"},
      {"del f()\n", "can't assign to function call"},
      {"a ** 2 = 1\n", "can't assign to operator"},
      {"-a = 1\n", "can't assign to operator"},
      {"a + b = 1\n", "can't assign to operator"},
      {"a < b = 1\n", "can't assign to operator"},
      {"not a = 1\n", "can't assign to operator"},
      {"a or b = 1\n", "can't assign to operator"},
      {"() = x\n", "can't assign to ()"},
      {"[] = x\n", "can't assign to []"},
      {"del 1\n", "can't assign to literal"},
      {"'s' = 1\n", "can't assign to literal"},
      {"`a` = 1\n", "can't assign to literal"},
      {"{} = 1\n", "can't assign to literal"},
      {"a, 1 = x\n", "can't assign to literal"},
      {"for 1 in x: pass\n", "can't assign to literal"},
      {"lambda: 1 = x\n", "can't assign to lambda"},
  };
  // Deletion and for targets are refused with the same "assign" wording as real assignments, and
  // one bad item spoils a whole target list, as in "a, 1 = x".
  for (auto& c : cases) expect_error(c.src, "SyntaxError", c.msg);
  expect_error("x = 1\ndel f()\n", "SyntaxError", "can't assign to function call (line 2)");
}

TEST_F(CompilerExprTest, PrivateNameMangling) {
  Compiled r = compile_text(
      "class _Ham:\n"
      "  def f(self):\n"
      "    self.__spam = __eggs__\n"
      "    return self._x, self.__y__, __z\n");
  ASSERT_TRUE(r.code) << r.exc << r.msg;
  CodeObject* cls = nullptr;
  // The class body is a constant of the module, and the method in turn is a constant of the class
  // body, so the search is done twice.
  for (int i = 0; i < tuple_len(as_code(r.code)->co_consts); i++)
    if (is_code(const_item(r.code, i))) cls = as_code(const_item(r.code, i));
  ASSERT_TRUE(cls);
  CodeObject* f = nullptr;
  for (int i = 0; i < tuple_len(cls->co_consts); i++)
    if (is_code(tuple_item(cls->co_consts, i))) f = as_code(tuple_item(cls->co_consts, i));
  ASSERT_TRUE(f);
  // The class name loses its leading underscore before one is put in front: _Ham and __spam give
  // _Ham__spam. Names that end in two underscores, or start with just one, are left as they are.
  // __eggs__ comes first because the right side is compiled first, and self is listed here
  // although it is a parameter.
  EXPECT_EQ(names_of(f->co_names), "__eggs__,self,_Ham__spam,_x,__y__,_Ham__z");
  // Parameter names are never mangled.
  EXPECT_EQ(names_of(f->co_varnames), "self");
}

TEST_F(CompilerExprTest, NoManglingOutsideClassesOrForUnderscoreNames) {
  Compiled r = compile_text("x.__y = 1\n");
  ASSERT_TRUE(r.code);
  EXPECT_EQ(names_of(as_code(r.code)->co_names), "x,__y");
  // A class name made of underscores alone has nothing left after they are stripped, so no prefix
  // can be formed and __a stays.
  r = compile_text("class __:\n  __a = 1\n");
  ASSERT_TRUE(r.code);
  CodeObject* cls = as_code(const_item(r.code, 1));
  ASSERT_TRUE(is_code(cls));
  EXPECT_EQ(names_of(cls->co_names), "__a");
  // Stripping turns __K into K, and the name bound by an import is mangled just like an assigned
  // one.
  r = compile_text("class __K:\n  __a = 1\n  import __m\n");
  ASSERT_TRUE(r.code);
  cls = as_code(const_item(r.code, 1));
  EXPECT_EQ(names_of(cls->co_names), "_K__a,_K__m");
}

TEST_F(CompilerExprTest, ManglingTruncatesLongClassNames) {
  std::string cname(300, 'C');
  std::string src = "class " + cname + ":\n  __a = 1\n";
  Compiled r = compile_text(src);
  ASSERT_TRUE(r.code);
  CodeObject* cls = as_code(const_item(r.code, 1));
  std::string mangled = text_of(tuple_item(cls->co_names, 0));
  // 256 - len("__a") - 2 characters of the class name survive.
  EXPECT_EQ(mangled, "_" + std::string(251, 'C') + "__a");
}

}  // namespace
}  // namespace quelm
