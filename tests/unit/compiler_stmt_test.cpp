// Compiler tests for statements, blocks and definitions: the exact bytes of
// every statement kind and jump layout, the start symbols, documentation
// strings, parameters and defaults, class bodies, the local-variable pass
// (and what turns it off) and the compile-time nesting errors.
#include <gtest/gtest.h>

#include <string>

#include "compiler_test_util.h"
#include "frontend/tokens.h"
#include "objects/intobject.h"

namespace quelm {
namespace {

using namespace compilertest;

// Each test compiles a short source text and compares the result with a readable dump. listing()
// shows the instructions with their LINE_NUMBER entries. ops() leaves those entries out, yet jump
// operands still count their bytes, so offsets in an ops() string can look three too large for
// each hidden marker. A code change that adds or drops one instruction therefore shifts jump
// operands in several expectations.
class CompilerStmtTest : public CompilerTestBase {
 protected:
  static Ref<> module(const std::string& src) { return expect_compiled(src); }
  // The first code-object constant of `co`.
  static CodeObject* first_code(Object* co) {
    // Scans the module's own constants in index order and does not descend into nested code, so
    // constants such as a class name or a default value are skipped. The result is a plain pointer
    // that holds no reference, so the Ref of the enclosing module must outlive its use.
    for (int i = 0; i < tuple_len(as_code(co)->co_consts); i++)
      if (is_code(const_item(co, i))) return as_code(const_item(co, i));
    return nullptr;
  }
};

TEST_F(CompilerStmtTest, PrintOfOneStringIsFifteenBytes) {
  Ref<> co = module("print 'hello'\n");
  ASSERT_TRUE(co);
  const unsigned char expected[] = {0x7f, 0x00, 0x00, 0x7f, 0x01, 0x00, 0x64, 0x00,
                                    0x00, 0x47, 0x48, 0x64, 0x01, 0x00, 0x53};
  std::string_view bytes = str_view(as_code(co)->co_code);
  ASSERT_EQ(bytes.size(), sizeof expected);
  for (size_t i = 0; i < sizeof expected; i++)
    EXPECT_EQ(static_cast<unsigned char>(bytes[i]), expected[i]) << "byte " << i;
  CodeObject* c = as_code(co);
  // The implicit return adds None as a constant of its own, after the printed string.
  ASSERT_EQ(tuple_len(c->co_consts), 2);
  EXPECT_EQ(text_of(tuple_item(c->co_consts, 0)), "hello");
  EXPECT_EQ(tuple_item(c->co_consts, 1), None);
  EXPECT_EQ(tuple_len(c->co_names), 0);
  EXPECT_EQ(tuple_len(c->co_varnames), 0);
  EXPECT_EQ(c->co_argcount, 0);
  EXPECT_EQ(c->co_nlocals, 0);
  EXPECT_EQ(c->co_flags, 0);
  EXPECT_EQ(text_of(c->co_name), "?");
  EXPECT_EQ(text_of(c->co_filename), "<test>");
}

TEST_F(CompilerStmtTest, EmptyModule) {
  Ref<> co = module("");
  ASSERT_TRUE(co);
  // Even without statements the code must return something, so the None load and the return
  // remain. No statement means no second line marker.
  EXPECT_EQ(listing(co), "LINE_NUMBER 0, CONST_LOAD 0, RETURN_TOP");
}

TEST_F(CompilerStmtTest, PrintForms) {
  EXPECT_EQ(ops(module("print\n")), "PRINT_EOL, CONST_LOAD 0, RETURN_TOP");
  // A trailing comma drops only PRINT_EOL; the item itself is printed as usual.
  EXPECT_EQ(ops(module("print a,\n")), "NAME_LOAD 0, PRINT_ONE, CONST_LOAD 0, RETURN_TOP");
  EXPECT_EQ(ops(module("print a, b\n")),
            "NAME_LOAD 0, PRINT_ONE, NAME_LOAD 1, PRINT_ONE, PRINT_EOL, CONST_LOAD 0, RETURN_TOP");
}

TEST_F(CompilerStmtTest, SimpleStatementLinesAndSemicolons) {
  // The line marker belongs to the whole semicolon list, not to each small statement: a and b
  // share LINE_NUMBER 1. The trailing semicolon after b adds no code.
  EXPECT_EQ(listing(module("a; b;\nc\n")),
            "LINE_NUMBER 0, LINE_NUMBER 1, NAME_LOAD 0, STACK_DROP, NAME_LOAD 1, STACK_DROP, "
            "LINE_NUMBER 2, NAME_LOAD 2, STACK_DROP, CONST_LOAD 0, RETURN_TOP");
  EXPECT_EQ(ops(module("pass\n")), "CONST_LOAD 0, RETURN_TOP");
}

TEST_F(CompilerStmtTest, InteractiveExpressionEchoes) {
  Compiled r = compile_text("x\n", single_input);
  ASSERT_TRUE(r.code);
  // At the interactive root an expression statement ends in ECHO_VALUE, where a module would use
  // STACK_DROP. Both consume the value, so the stack is empty again before the return.
  EXPECT_EQ(listing(r.code), "LINE_NUMBER 0, LINE_NUMBER 1, NAME_LOAD 0, ECHO_VALUE, CONST_LOAD 0, RETURN_TOP");
  // An empty line: a root with one NEWLINE child.
  Node* empty = node_new(single_input);
  ASSERT_TRUE(empty);
  char* text = static_cast<char*>(mem_alloc(1));
  text[0] = '\0';
  ASSERT_TRUE(addchild(empty, NEWLINE, text, 1));
  Ref<> co = compile_tree(empty, "<stdin>");
  // The tree is released before the assertion so that a failed ASSERT, which returns from the test
  // at once, cannot leak it. The compiled code does not depend on the tree any more.
  node_free(empty);
  ASSERT_TRUE(co);
  EXPECT_EQ(listing(co), "LINE_NUMBER 0, CONST_LOAD 0, RETURN_TOP");
  // Assignments and nested function bodies do not echo.
  r = compile_text("x = 1\n", single_input);
  ASSERT_TRUE(r.code);
  EXPECT_EQ(ops(r.code), "CONST_LOAD 0, NAME_STORE 0, CONST_LOAD 1, RETURN_TOP");
  // The echo depends on the code object being compiled, not on the input mode alone: x inside f is
  // dropped, although the root is interactive.
  r = compile_text("def f(): x\n\n", single_input);
  ASSERT_TRUE(r.code) << r.exc << r.msg;
  EXPECT_EQ(ops(first_code(r.code)), "GLOBAL_LOAD 0, STACK_DROP, CONST_LOAD 0, RETURN_TOP");
}

TEST_F(CompilerStmtTest, EvalInput) {
  Compiled r = compile_text("a + 1\n", eval_input);
  ASSERT_TRUE(r.code);
  EXPECT_EQ(listing(r.code), "LINE_NUMBER 0, NAME_LOAD 0, CONST_LOAD 0, INFIX_ADD, RETURN_TOP");
  EXPECT_EQ(as_code(r.code)->co_flags, 0);
}

TEST_F(CompilerStmtTest, IfElifElse) {
  Ref<> co = module("if a:\n x\nelif b:\n y\nelse:\n z\n");
  ASSERT_TRUE(co);
  // Relative jumps count from the byte after the jump instruction. The first test ends at offset
  // 12, and 12 + 11 = 23 is the STACK_DROP opening the elif part. The conditional jump leaves the
  // tested value on the stack, so both paths need their own drop. The end jump of the first suite
  // gives 23 + 29 = 52, the final CONST_LOAD, past all other branches.
  EXPECT_EQ(listing(co),
            "LINE_NUMBER 0, LINE_NUMBER 1, NAME_LOAD 0, JUMP_REL_IF_FALSE 11, STACK_DROP, "
            "LINE_NUMBER 2, NAME_LOAD 1, STACK_DROP, JUMP_REL 29, STACK_DROP, LINE_NUMBER 3, "
            "NAME_LOAD 2, JUMP_REL_IF_FALSE 11, STACK_DROP, LINE_NUMBER 4, NAME_LOAD 3, "
            "STACK_DROP, JUMP_REL 8, STACK_DROP, LINE_NUMBER 6, NAME_LOAD 4, STACK_DROP, "
            "CONST_LOAD 0, RETURN_TOP");
  co = module("if a: x\n");
  ASSERT_TRUE(co);
  // Without an else the suite still ends in a jump, here JUMP_REL 1, which steps over the single
  // STACK_DROP that the false path needs.
  EXPECT_EQ(listing(co),
            "LINE_NUMBER 0, LINE_NUMBER 1, NAME_LOAD 0, JUMP_REL_IF_FALSE 11, STACK_DROP, "
            "LINE_NUMBER 1, NAME_LOAD 1, STACK_DROP, JUMP_REL 1, STACK_DROP, CONST_LOAD 0, RETURN_TOP");
}

TEST_F(CompilerStmtTest, WhileElse) {
  Ref<> co = module("while a:\n break\nelse:\n x\n");
  ASSERT_TRUE(co);
  // BLOCK_LOOP ends at offset 9 and its operand 26 gives 35, the code after the else suite, which
  // is where a break goes. A false test jumps to 18 + 8 = 26, drops the value, pops the block and
  // runs the else suite. JUMP_ABS 9 goes back to the line marker before the test.
  EXPECT_EQ(listing(co),
            "LINE_NUMBER 0, LINE_NUMBER 1, BLOCK_LOOP 26, LINE_NUMBER 1, NAME_LOAD 0, "
            "JUMP_REL_IF_FALSE 8, STACK_DROP, LINE_NUMBER 2, LOOP_BREAK, JUMP_ABS 9, STACK_DROP, "
            "BLOCK_POP, LINE_NUMBER 4, NAME_LOAD 1, STACK_DROP, CONST_LOAD 0, RETURN_TOP");
}

TEST_F(CompilerStmtTest, ForWithContinue) {
  Ref<> co = module("for i in s:\n continue\n");
  ASSERT_TRUE(co);
  // The sequence and a counter starting at 0 stay on the stack during the loop. FOR_STEP ends at
  // offset 21 and leaves for 21 + 12 = 33, the BLOCK_POP. The first JUMP_ABS 15 is the continue
  // statement and the second is the loop's own back jump; both go to the line marker before
  // FOR_STEP.
  EXPECT_EQ(listing(co),
            "LINE_NUMBER 0, LINE_NUMBER 1, BLOCK_LOOP 25, NAME_LOAD 0, CONST_LOAD 0, "
            "LINE_NUMBER 1, FOR_STEP 12, NAME_STORE 1, LINE_NUMBER 2, JUMP_ABS 15, JUMP_ABS 15, "
            "BLOCK_POP, "
            "CONST_LOAD 1, RETURN_TOP");
  EXPECT_EQ(int_value(const_item(co, 0)), 0);
  co = module("for a, b in s: pass\nelse: x\n");
  ASSERT_TRUE(co);
  // Two targets are unpacked before they are stored. The line markers hidden by ops() still count:
  // FOR_STEP ends at 21, and its 15 bytes are unpack 3, two stores 6, the marker of the body 3 and
  // the back jump 3, which leads to BLOCK_POP at 36.
  EXPECT_EQ(ops(co),
            "BLOCK_LOOP 35, NAME_LOAD 0, CONST_LOAD 0, FOR_STEP 15, TUPLE_UNPACK 2, NAME_STORE 1, "
            "NAME_STORE 2, JUMP_ABS 15, BLOCK_POP, NAME_LOAD 3, STACK_DROP, CONST_LOAD 1, RETURN_TOP");
}

TEST_F(CompilerStmtTest, TryExceptElse) {
  Ref<> co = module("try:\n a\nexcept E, v:\n b\nexcept:\n c\nelse:\n d\n");
  ASSERT_TRUE(co);
  // If the body succeeds, JUMP_REL 47 goes from 20 to 67, the else suite. Each handler instead
  // ends with a jump to 74, behind the else suite: 49 + 25 and 66 + 8. A handler entry finds three
  // exception values on the stack; a clause with a target stores the second one, and a bare except
  // drops all three.
  EXPECT_EQ(listing(co),
            "LINE_NUMBER 0, LINE_NUMBER 1, BLOCK_EXCEPT 11, LINE_NUMBER 2, NAME_LOAD 0, "
            "STACK_DROP, BLOCK_POP, JUMP_REL 47, LINE_NUMBER 3, STACK_DUP, NAME_LOAD 1, "
            "COMPARE 10, JUMP_REL_IF_FALSE 16, STACK_DROP, STACK_DROP, NAME_STORE 2, STACK_DROP, "
            "LINE_NUMBER 4, NAME_LOAD 3, STACK_DROP, JUMP_REL 25, STACK_DROP, LINE_NUMBER 5, "
            "STACK_DROP, STACK_DROP, STACK_DROP, LINE_NUMBER 6, NAME_LOAD 4, STACK_DROP, "
            "JUMP_REL 8, FINALLY_END, LINE_NUMBER 8, NAME_LOAD 5, STACK_DROP, CONST_LOAD 0, "
            "RETURN_TOP");
}

TEST_F(CompilerStmtTest, TryExceptWithoutMatchFallsToFinallyEnd) {
  Ref<> co = module("try: a\nexcept E: b\n");
  ASSERT_TRUE(co);
  // Of the four drops after the comparison, the first removes its result and the other three the
  // exception values, as there is no target to store into. A failed match jumps to 33 + 14 = 47,
  // drops only the comparison result and reaches FINALLY_END with the exception values still in
  // place, so the exception goes on.
  EXPECT_EQ(ops(co),
            "BLOCK_EXCEPT 11, NAME_LOAD 0, STACK_DROP, BLOCK_POP, JUMP_REL 29, STACK_DUP, "
            "NAME_LOAD 1, COMPARE 10, JUMP_REL_IF_FALSE 14, STACK_DROP, STACK_DROP, STACK_DROP, "
            "STACK_DROP, NAME_LOAD 2, STACK_DROP, JUMP_REL 2, STACK_DROP, FINALLY_END, "
            "CONST_LOAD 0, RETURN_TOP");
}

TEST_F(CompilerStmtTest, TryFinally) {
  Ref<> co = module("try:\n a\nfinally:\n b\n");
  ASSERT_TRUE(co);
  // BLOCK_FINALLY ends at offset 9 and 9 + 11 = 20 is the LINE_NUMBER 3 that opens the finally
  // suite. Normal completion pops the block, pushes None and falls into the same suite, so
  // FINALLY_END can tell this case from a pending exception.
  EXPECT_EQ(listing(co),
            "LINE_NUMBER 0, LINE_NUMBER 1, BLOCK_FINALLY 11, LINE_NUMBER 2, NAME_LOAD 0, "
            "STACK_DROP, BLOCK_POP, CONST_LOAD 0, LINE_NUMBER 3, LINE_NUMBER 4, NAME_LOAD 1, "
            "STACK_DROP, FINALLY_END, CONST_LOAD 0, RETURN_TOP");
}

TEST_F(CompilerStmtTest, ImportStatements) {
  Ref<> co = module("import a.b.c, d\n");
  ASSERT_TRUE(co);
  // The import uses the full dotted name, but only its first part is bound: a.b.c is imported by
  // name 0 and stored as a, name 1. For d a single name entry serves both instructions.
  EXPECT_EQ(ops(co), "MODULE_IMPORT 0, NAME_STORE 1, MODULE_IMPORT 2, NAME_STORE 2, CONST_LOAD 0, RETURN_TOP");
  EXPECT_EQ(names_of(as_code(co)->co_names), "a.b.c,a,d");
  co = module("from a.b import c, d\n");
  ASSERT_TRUE(co);
  // FROM_IMPORT leaves the module on the stack so that the next name can use it, hence one
  // STACK_DROP after the last name.
  EXPECT_EQ(ops(co), "MODULE_IMPORT 0, FROM_IMPORT 1, FROM_IMPORT 2, STACK_DROP, CONST_LOAD 0, RETURN_TOP");
  EXPECT_EQ(names_of(as_code(co)->co_names), "a.b,c,d");
  co = module("from m import *\n");
  ASSERT_TRUE(co);
  EXPECT_EQ(ops(co), "MODULE_IMPORT 0, FROM_IMPORT 1, STACK_DROP, CONST_LOAD 0, RETURN_TOP");
  EXPECT_EQ(names_of(as_code(co)->co_names), "m,*");
}

TEST_F(CompilerStmtTest, DottedNameTooLong) {
  // Starting from one character, each step adds 11, so the loop stops at exactly 1 + 109 * 11 =
  // 1200 characters.
  std::string name = "a";
  while (name.size() < 1200) name += ".abcdefghij";
  expect_error("import " + name + "\n", "MemoryError", "dotted_name too long");
}

TEST_F(CompilerStmtTest, ExecForms) {
  // EXEC_CODE takes three operands in every form. With no namespace given, None is pushed and
  // duplicated; with one, that object is duplicated to serve as both globals and locals.
  EXPECT_EQ(ops(module("exec s\n")), "NAME_LOAD 0, CONST_LOAD 0, STACK_DUP, EXEC_CODE, CONST_LOAD 0, RETURN_TOP");
  EXPECT_EQ(ops(module("exec s in g\n")), "NAME_LOAD 0, NAME_LOAD 1, STACK_DUP, EXEC_CODE, CONST_LOAD 0, RETURN_TOP");
  EXPECT_EQ(ops(module("exec s in g, l\n")),
            "NAME_LOAD 0, NAME_LOAD 1, NAME_LOAD 2, EXEC_CODE, CONST_LOAD 0, RETURN_TOP");
}

TEST_F(CompilerStmtTest, RaiseForms) {
  // The operand of RAISE_VARARGS is the number of expressions pushed, since the absent ones are
  // not filled in with None.
  EXPECT_EQ(ops(module("raise E\n")), "NAME_LOAD 0, RAISE_VARARGS 1, CONST_LOAD 0, RETURN_TOP");
  EXPECT_EQ(ops(module("raise E, v\n")), "NAME_LOAD 0, NAME_LOAD 1, RAISE_VARARGS 2, CONST_LOAD 0, RETURN_TOP");
  EXPECT_EQ(ops(module("raise E, v, t\n")),
            "NAME_LOAD 0, NAME_LOAD 1, NAME_LOAD 2, RAISE_VARARGS 3, CONST_LOAD 0, RETURN_TOP");
}

TEST_F(CompilerStmtTest, GlobalAffectsOnlyLaterInstructions) {
  Ref<> co = module("x = 1\nglobal x\nx = 2\ndel x\nx\n");
  ASSERT_TRUE(co);
  // The store before the global statement keeps its NAME form, as code already emitted is not
  // revisited at module level. All forms use the same entry 0 for x in co_names.
  EXPECT_EQ(ops(co),
            "CONST_LOAD 0, NAME_STORE 0, CONST_LOAD 1, GLOBAL_STORE 0, GLOBAL_DEL 0, GLOBAL_LOAD 0, "
            "STACK_DROP, CONST_LOAD 2, RETURN_TOP");
}

TEST_F(CompilerStmtTest, GlobalInFunction) {
  Ref<> co = module("def f():\n x\n global x\n x = 1\n y = x\n");
  ASSERT_TRUE(co);
  CodeObject* f = first_code(co);
  ASSERT_TRUE(f);
  // The early read of x is global as well: x is only ever stored through GLOBAL_STORE, so the
  // local-variable pass finds no local of that name. Only y gets a local slot.
  EXPECT_EQ(ops(f),
            "GLOBAL_LOAD 0, STACK_DROP, CONST_LOAD 1, GLOBAL_STORE 0, GLOBAL_LOAD 0, LOCAL_STORE 0, "
            "CONST_LOAD 0, RETURN_TOP");
  EXPECT_EQ(names_of(f->co_varnames), "y");
  // A parameter already owns a local slot when the global statement is reached, and the starred
  // one counts in the same way.
  expect_error("def f(a):\n global a\n", "SyntaxError", "name is local and global (line 2)");
  expect_error("def f(*a):\n global a\n", "SyntaxError", "name is local and global (line 2)");
}

TEST_F(CompilerStmtTest, FunctionDefinition) {
  Ref<> co = module("def f(a, b):\n return a\n");
  ASSERT_TRUE(co);
  EXPECT_EQ(listing(co),
            "LINE_NUMBER 0, LINE_NUMBER 1, CONST_LOAD 0, FUNCTION_MAKE 0, NAME_STORE 0, CONST_LOAD 1, RETURN_TOP");
  CodeObject* f = first_code(co);
  ASSERT_TRUE(f);
  // The implicit None return is appended even after an explicit return; no check is made for
  // whether the end can be reached.
  EXPECT_EQ(listing(f),
            "LINE_NUMBER 1, LINE_NUMBER 2, LOCAL_LOAD 0, RETURN_TOP, CONST_LOAD 0, RETURN_TOP");
  EXPECT_EQ(f->co_argcount, 2);
  EXPECT_EQ(f->co_nlocals, 2);
  EXPECT_EQ(f->co_flags, CODE_FAST_LOCALS | CODE_NEW_NAMESPACE);
  EXPECT_EQ(names_of(f->co_varnames), "a,b");
  EXPECT_EQ(text_of(f->co_name), "f");
  // Constant 0 of a function is kept for the documentation string and holds None when there is
  // none. The implicit return reuses that entry, so the tuple has one item.
  ASSERT_EQ(tuple_len(f->co_consts), 1);
  EXPECT_EQ(tuple_item(f->co_consts, 0), None);
}

TEST_F(CompilerStmtTest, SublistParameters) {
  Ref<> co = module("def f(a, (b, c)): pass\n");
  ASSERT_TRUE(co);
  CodeObject* f = first_code(co);
  ASSERT_TRUE(f);
  // A sublist takes one positional slot with an empty name, here slot 1. Code at the start of the
  // body unpacks it into named locals numbered after all parameters, so co_argcount is 2 while
  // co_nlocals is 4.
  EXPECT_EQ(listing(f),
            "LINE_NUMBER 1, LOCAL_LOAD 1, TUPLE_UNPACK 2, LOCAL_STORE 2, LOCAL_STORE 3, "
            "LINE_NUMBER 1, CONST_LOAD 0, RETURN_TOP");
  EXPECT_EQ(f->co_argcount, 2);
  EXPECT_EQ(f->co_nlocals, 4);
  EXPECT_EQ(names_of(f->co_varnames), "a,,b,c");

  co = module("def g(((a)), (b, (c, d)), e): pass\n");
  ASSERT_TRUE(co);
  CodeObject* g = first_code(co);
  ASSERT_TRUE(g);
  // Redundant parentheses around a single name unpack nothing: slot 0 is just copied to a in slot
  // 3. For (b, (c, d)) the first item is on top after TUPLE_UNPACK, so b is stored first and the
  // inner pair is then unpacked in place.
  EXPECT_EQ(ops(g),
            "LOCAL_LOAD 0, LOCAL_STORE 3, LOCAL_LOAD 1, TUPLE_UNPACK 2, LOCAL_STORE 4, "
            "TUPLE_UNPACK 2, LOCAL_STORE 5, LOCAL_STORE 6, CONST_LOAD 0, RETURN_TOP");
  EXPECT_EQ(names_of(g->co_varnames), ",,e,a,b,c,d");
  EXPECT_EQ(g->co_argcount, 3);
}

TEST_F(CompilerStmtTest, DefaultValues) {
  Ref<> co = module("def f(a=1, b): pass\n");
  ASSERT_TRUE(co);
  // Once a default has appeared, a later parameter without one is given None, so a=1, b counts as
  // two defaults. The function's code is constant 0 because it is added before the default values,
  // although it is loaded after them.
  EXPECT_EQ(ops(co),
            "CONST_LOAD 1, CONST_LOAD 2, CONST_LOAD 0, FUNCTION_MAKE 2, NAME_STORE 0, CONST_LOAD 2, RETURN_TOP");
  EXPECT_TRUE(is_code(const_item(co, 0)));
  EXPECT_EQ(int_value(const_item(co, 1)), 1);
  EXPECT_EQ(const_item(co, 2), None);

  co = module("def f(a, b=x, *c): pass\n");
  ASSERT_TRUE(co);
  // Parameters before the first default are not counted, and neither is *c, so FUNCTION_MAKE takes
  // 1.
  EXPECT_EQ(ops(co), "NAME_LOAD 0, CONST_LOAD 0, FUNCTION_MAKE 1, NAME_STORE 1, CONST_LOAD 1, RETURN_TOP");
  CodeObject* f = first_code(co);
  EXPECT_EQ(f->co_argcount, 2);
  EXPECT_EQ(f->co_flags, CODE_FAST_LOCALS | CODE_NEW_NAMESPACE | CODE_EXTRA_ARGS);
  EXPECT_EQ(names_of(f->co_varnames), "a,b,c");
}

TEST_F(CompilerStmtTest, StarParameters) {
  Ref<> co = module("def f(*args, **kw): pass\n");
  ASSERT_TRUE(co);
  CodeObject* f = first_code(co);
  EXPECT_EQ(f->co_argcount, 0);
  // 15 stands for all four flags at once: fast locals, new namespace, extra arguments and extra
  // keywords. Starred parameters take local slots but are not part of co_argcount.
  EXPECT_EQ(f->co_flags, 15);
  EXPECT_EQ(names_of(f->co_varnames), "args,kw");
  // The double star may also arrive as two separate star tokens, and must give the same result as
  // the joined one.
  co = module("def f(a, * * kw): pass\n");
  ASSERT_TRUE(co);
  f = first_code(co);
  EXPECT_EQ(f->co_argcount, 1);
  EXPECT_EQ(f->co_flags, CODE_FAST_LOCALS | CODE_NEW_NAMESPACE | CODE_EXTRA_KEYWORDS);
  EXPECT_EQ(names_of(f->co_varnames), "a,kw");
  co = module("def f(a, *b, * * kw): pass\n");
  ASSERT_TRUE(co);
  f = first_code(co);
  EXPECT_EQ(f->co_flags, 15);
  EXPECT_EQ(names_of(f->co_varnames), "a,b,kw");
}

TEST_F(CompilerStmtTest, DocStrings) {
  Ref<> co = module("def f():\n 'doc'\n x = 1\n");
  ASSERT_TRUE(co);
  CodeObject* f = first_code(co);
  EXPECT_EQ(text_of(tuple_item(f->co_consts, 0)), "doc");
  // The string fills the reserved constant 0 and is still compiled as an ordinary expression
  // statement. As entry 0 is no longer None, the implicit return needs a separate None, here
  // constant 2.
  EXPECT_EQ(ops(f), "CONST_LOAD 0, STACK_DROP, CONST_LOAD 1, LOCAL_STORE 0, CONST_LOAD 2, RETURN_TOP");
  EXPECT_EQ(tuple_item(f->co_consts, 2), None);

  co = module("def f(): 'a' 'b'\n");
  ASSERT_TRUE(co);
  EXPECT_EQ(text_of(tuple_item(first_code(co)->co_consts, 0)), "ab");
  // Only a lone string counts.
  co = module("def f():\n 'a' + 'b'\n");
  ASSERT_TRUE(co);
  EXPECT_EQ(tuple_item(first_code(co)->co_consts, 0), None);
  co = module("def f():\n x = 'doc'\n");
  ASSERT_TRUE(co);
  EXPECT_EQ(tuple_item(first_code(co)->co_consts, 0), None);

  co = module("'module doc'\nx = 1\n");
  ASSERT_TRUE(co);
  // A module stores its documentation string in __doc__ before the first statement's line marker;
  // the string statement itself then follows as usual and reuses constant 0.
  EXPECT_EQ(listing(co),
            "LINE_NUMBER 0, CONST_LOAD 0, NAME_STORE 0, LINE_NUMBER 1, CONST_LOAD 0, STACK_DROP, "
            "LINE_NUMBER 2, CONST_LOAD 1, NAME_STORE 1, CONST_LOAD 2, RETURN_TOP");
  EXPECT_EQ(names_of(as_code(co)->co_names), "__doc__,x");
  // Leading blank lines must not hide the documentation string.
  co = module("\n\n'doc'\n");
  ASSERT_TRUE(co);
  EXPECT_EQ(names_of(as_code(co)->co_names), "__doc__");
}

TEST_F(CompilerStmtTest, ClassDefinition) {
  Ref<> co = module("class C(B, D):\n 'doc'\n def m(self): pass\n");
  ASSERT_TRUE(co);
  // The class name, the tuple of bases and the body's result are pushed in that order for
  // CLASS_MAKE. The body is a function without arguments that is called on the spot, and its
  // PUSH_LOCALS, RETURN_TOP hands back the namespace it filled.
  EXPECT_EQ(ops(co),
            "CONST_LOAD 0, NAME_LOAD 0, NAME_LOAD 1, TUPLE_BUILD 2, CONST_LOAD 1, FUNCTION_MAKE 0, "
            "OBJECT_CALL 0, CLASS_MAKE, NAME_STORE 2, CONST_LOAD 2, RETURN_TOP");
  EXPECT_EQ(text_of(const_item(co, 0)), "C");
  CodeObject* c = as_code(const_item(co, 1));
  ASSERT_TRUE(is_code(c));
  EXPECT_EQ(listing(c),
            "LINE_NUMBER 1, CONST_LOAD 0, NAME_STORE 0, LINE_NUMBER 2, CONST_LOAD 0, STACK_DROP, "
            "LINE_NUMBER 3, CONST_LOAD 1, FUNCTION_MAKE 0, NAME_STORE 1, PUSH_LOCALS, RETURN_TOP");
  // No fast-locals flag: names bound in a class body must end up in a namespace that PUSH_LOCALS
  // can return.
  EXPECT_EQ(c->co_flags, CODE_NEW_NAMESPACE);
  EXPECT_EQ(text_of(c->co_name), "C");
  EXPECT_EQ(names_of(c->co_names), "__doc__,m");

  co = module("class E: pass\n");
  ASSERT_TRUE(co);
  EXPECT_EQ(ops(co),
            "CONST_LOAD 0, TUPLE_BUILD 0, CONST_LOAD 1, FUNCTION_MAKE 0, OBJECT_CALL 0, CLASS_MAKE, "
            "NAME_STORE 0, CONST_LOAD 2, RETURN_TOP");
  c = as_code(const_item(co, 1));
  EXPECT_EQ(tuple_item(c->co_consts, 0), None);
  EXPECT_EQ(ops(c), "PUSH_LOCALS, RETURN_TOP");
}

TEST_F(CompilerStmtTest, LocalVariablePass) {
  Ref<> co = module("def f():\n x = 1\n y\n");
  ASSERT_TRUE(co);
  CodeObject* f = first_code(co);
  // Names that are bound in the function become LOCAL instructions and all others GLOBAL ones.
  // LOCAL operands index co_varnames, while GLOBAL operands keep their old index in co_names, so y
  // stays 1 although x no longer uses its entry.
  EXPECT_EQ(ops(f), "CONST_LOAD 1, LOCAL_STORE 0, GLOBAL_LOAD 1, STACK_DROP, CONST_LOAD 0, RETURN_TOP");
  EXPECT_EQ(f->co_flags, CODE_FAST_LOCALS | CODE_NEW_NAMESPACE);
  EXPECT_EQ(names_of(f->co_varnames), "x");
  EXPECT_EQ(names_of(f->co_names), "x,y");
  EXPECT_EQ(f->co_nlocals, 1);

  // Use before assignment still refers to the local.
  co = module("def f(a):\n print x\n del x\n for i in a: pass\n import m\n");
  ASSERT_TRUE(co);
  f = first_code(co);
  // Any binding makes a local: del, the loop variable and import all claim slots after the
  // parameter a, in order of appearance. The rewriting keeps instruction sizes, so jumps stay
  // valid, such as JUMP_ABS 29, which counts the hidden line markers.
  EXPECT_EQ(ops(f),
            "LOCAL_LOAD 1, PRINT_ONE, PRINT_EOL, LOCAL_DEL 1, BLOCK_LOOP 22, LOCAL_LOAD 0, "
            "CONST_LOAD 1, FOR_STEP 9, LOCAL_STORE 2, JUMP_ABS 29, BLOCK_POP, MODULE_IMPORT 3, "
            "LOCAL_STORE 3, CONST_LOAD 0, RETURN_TOP");
  EXPECT_EQ(names_of(f->co_varnames), "a,x,i,m");
  EXPECT_EQ(names_of(f->co_names), "x,a,i,m");
}

TEST_F(CompilerStmtTest, ExecTurnsOffFastLocals) {
  Ref<> co = module("def f():\n x = 1\n y\n exec 'z'\n");
  ASSERT_TRUE(co);
  CodeObject* f = first_code(co);
  // x still gets a local slot, but y keeps NAME_LOAD instead of becoming GLOBAL_LOAD, since the
  // executed text may bind y at run time. The missing fast-locals flag goes with this.
  EXPECT_EQ(ops(f),
            "CONST_LOAD 1, LOCAL_STORE 0, NAME_LOAD 1, STACK_DROP, CONST_LOAD 2, CONST_LOAD 0, "
            "STACK_DUP, EXEC_CODE, CONST_LOAD 0, RETURN_TOP");
  EXPECT_EQ(f->co_flags, CODE_NEW_NAMESPACE);
}

TEST_F(CompilerStmtTest, StarImportTurnsOffFastLocals) {
  Ref<> co = module("def f():\n from m import *\n from n import a\n y\n a\n");
  ASSERT_TRUE(co);
  CodeObject* f = first_code(co);
  EXPECT_EQ(ops(f),
            "MODULE_IMPORT 0, FROM_IMPORT 1, STACK_DROP, MODULE_IMPORT 2, FROM_IMPORT 3, "
            "STACK_DROP, NAME_LOAD 4, STACK_DROP, LOCAL_LOAD 1, STACK_DROP, CONST_LOAD 0, RETURN_TOP");
  EXPECT_EQ(f->co_flags, CODE_NEW_NAMESPACE);
  // The star is treated like an imported name and takes slot 0, which moves a to slot 1.
  EXPECT_EQ(names_of(f->co_varnames), "*,a");
  EXPECT_EQ(f->co_nlocals, 2);
}

TEST_F(CompilerStmtTest, ModuleAndClassCodeKeepNameInstructions) {
  Ref<> co = module("x = 1\nx\n");
  ASSERT_TRUE(co);
  EXPECT_EQ(ops(co), "CONST_LOAD 0, NAME_STORE 0, NAME_LOAD 0, STACK_DROP, CONST_LOAD 1, RETURN_TOP");
  co = module("class C:\n x = 1\n x\n");
  ASSERT_TRUE(co);
  EXPECT_EQ(ops(as_code(const_item(co, 1))),
            "CONST_LOAD 1, NAME_STORE 0, NAME_LOAD 0, STACK_DROP, PUSH_LOCALS, RETURN_TOP");
}

TEST_F(CompilerStmtTest, NestedFunctionIsLocalOfItsParent) {
  Ref<> co = module("def f():\n def g(): return h\n return g\n");
  ASSERT_TRUE(co);
  CodeObject* f = first_code(co);
  EXPECT_EQ(ops(f), "CONST_LOAD 1, FUNCTION_MAKE 0, LOCAL_STORE 0, LOCAL_LOAD 0, RETURN_TOP, CONST_LOAD 0, RETURN_TOP");
  CodeObject* g = as_code(tuple_item(f->co_consts, 1));
  // h is looked up as a global straight from g; the enclosing function's locals are not
  // considered.
  EXPECT_EQ(ops(g), "GLOBAL_LOAD 0, RETURN_TOP, CONST_LOAD 0, RETURN_TOP");
}

TEST_F(CompilerStmtTest, FlowErrors) {
  expect_error("break\n", "SyntaxError", "'break' outside loop");
  expect_error("x = 1\nbreak\n", "SyntaxError", "'break' outside loop (line 2)");
  expect_error("continue\n", "SyntaxError", "'continue' not properly in loop");
  expect_error("return\n", "SyntaxError", "'return' outside function");
  expect_error("\n\nreturn 1\n", "SyntaxError", "'return' outside function (line 3)");
  expect_error("class C:\n return 1\n", "SyntaxError", "'return' outside function (line 2)");
  // Each function or class body starts with its own loop state, so a loop around the definition
  // does not make break or continue legal inside it.
  expect_error("while 1:\n def f():\n  break\n", "SyntaxError", "'break' outside loop (line 3)");
  expect_error("f = lambda: 1\nwhile 1:\n class C:\n  continue\n", "SyntaxError",
               "'continue' not properly in loop (line 4)");
}

TEST_F(CompilerStmtTest, ContinueInsideTry) {
  // A continue is refused where a try block or a finally suite lies between it and the loop,
  // whatever kind of handler follows.
  expect_error("while 1:\n try:\n  continue\n except:\n  pass\n", "SyntaxError",
               "'continue' not properly in loop (line 3)");
  expect_error("while 1:\n try:\n  pass\n finally:\n  continue\n", "SyntaxError",
               "'continue' not properly in loop (line 5)");
  expect_error("for x in y:\n try:\n  continue\n finally:\n  pass\n", "SyntaxError",
               "'continue' not properly in loop (line 3)");
  // By the time a handler or an else suite runs, the try block has been popped, so continue is
  // accepted there. A break is accepted in all parts of a try statement.
  EXPECT_TRUE(module("while 1:\n try:\n  pass\n except:\n  continue\n"));
  EXPECT_TRUE(module("while 1:\n try:\n  pass\n except:\n  pass\n else:\n  continue\n"));
  EXPECT_TRUE(module("while 1:\n try:\n  break\n finally:\n  break\n"));
}

TEST_F(CompilerStmtTest, DefaultExceptMustBeLast) {
  // The reported line is that of the bare handler's suite, the last one compiled before the next
  // clause is examined.
  expect_error("try:\n a\nexcept:\n b\nexcept E:\n c\n", "SyntaxError",
               "default 'except:' must be last (line 4)");
}

TEST_F(CompilerStmtTest, StaticBlockNesting) {
  auto nest = [](int depth) {
    std::string src;
    for (int i = 0; i < depth; i++) src += std::string(i, ' ') + "while 1:\n";
    src += std::string(depth, ' ') + "pass\n";
    return src;
  };
  EXPECT_TRUE(module(nest(20)));
  expect_error(nest(21), "SystemError", "too many statically nested blocks (line 21)");
  // A finally suite counts as a block of its own.
  std::string src;
  for (int i = 0; i < 19; i++) src += std::string(i, ' ') + "while 1:\n";
  std::string ok = src + std::string(19, ' ') + "try: pass\n" + std::string(19, ' ') + "finally: pass\n";
  EXPECT_TRUE(module(ok));
  src += std::string(19, ' ') + "try: pass\n" + std::string(19, ' ') + "finally:\n" +
         std::string(20, ' ') + "while 1: pass\n";
  expect_error(src, "SystemError", "too many statically nested blocks (line 22)");
}

TEST_F(CompilerStmtTest, ErrorInNestedFunctionFailsTheModule) {
  expect_error("def f():\n x = 1\n f(a=1, 2)\n", "SyntaxError",
               "non-keyword arg after keyword arg (line 3)");
  expect_error("x = 1\nf = lambda: 2147483648\n", "OverflowError", "integer literal too large (line 2)");
  expect_error("def f(): return 2147483648\n", "OverflowError", "integer literal too large");
}

TEST_F(CompilerStmtTest, LaterErrorReplacesEarlier) {
  // Compilation carries on after a faulty statement, and each new error overwrites the pending
  // one, so the last is reported.
  expect_error("break\nx = 1\nreturn\n", "SyntaxError", "'return' outside function (line 3)");
}

TEST_F(CompilerStmtTest, JumpTooFarIsAnError) {
  // The body of the if holds more than 65535 bytes: its jump cannot fit.
  std::string src = "if a:\n";
  // The marker, the load and the store alone take 9 bytes a line, 54000 in all; the attribute
  // access is needed to pass 65535. The error appears when the jump operand is filled in after the
  // suite, so it carries the last line, 6001.
  for (int i = 0; i < 6000; i++) src += " x = y.z\n";
  expect_error(src, "SystemError", "com_addbyte: byte out of range (line 6001)");
}

TEST_F(CompilerStmtTest, TooManyConstantsIsAnError) {
  std::string src = "x = [";
  // The values must differ, because equal constants share an entry. Index 65536 is the first that
  // does not fit into a two-byte operand.
  for (int i = 0; i < 70000; i++) src += std::to_string(i) + ",";
  src += "]\n";
  expect_error(src, "SystemError", "com_addbyte: byte out of range");
}

TEST_F(CompilerStmtTest, CompileTreeRootKinds) {
  // A funcdef given directly is compiled as the function body.
  ParseErrorDetail detail{};
  std::string src = "def f(a): return a\n";
  Node* tree = parse_text_to_tree(src.data(), src.size(), file_input, &detail);
  ASSERT_TRUE(tree);
  // The path down from the root is statement, compound statement, funcdef.
  Node* fd = CHILD(CHILD(CHILD(tree, 0), 0), 0);
  ASSERT_EQ(TYPE(fd), funcdef);
  Ref<> co = compile_tree(fd, "x.qm");
  ASSERT_TRUE(co);
  EXPECT_EQ(text_of(as_code(co)->co_name), "f");
  EXPECT_EQ(as_code(co)->co_argcount, 1);
  EXPECT_EQ(as_code(co)->co_flags, CODE_FAST_LOCALS | CODE_NEW_NAMESPACE);
  // Any other node is refused.
  Ref<> bad = compile_tree(CHILD(tree, 0), "x.qm");
  EXPECT_FALSE(bad);
  Ref<> t, v, tb;
  error_take(&t, &v, &tb);
  EXPECT_EQ(t.get(), SystemError);
  EXPECT_EQ(text_of(v), "compile_node: unexpected node type");
  node_free(tree);
}

TEST_F(CompilerStmtTest, DeeplyNestedExpressionsCompile) {
  std::string src = std::string(30, '(') + "1" + std::string(30, ')') + "\n";
  EXPECT_TRUE(module(src));
  std::string chain = "x";
  // In the assignment the first 199 attributes are loaded and only the last one is a store target.
  for (int i = 0; i < 200; i++) chain += ".a";
  EXPECT_TRUE(module(chain + " = 1\n"));
}

TEST_F(CompilerStmtTest, AllocationFailuresNeverCrash) {
  std::string src =
      "'doc'\nimport a.b\nclass C(B):\n def m(self, (p, q)=3, *r, **k):\n  global g\n"
      "  for i in self.__x[1:2, ...]: print i, `q`\n  try: del p\n  except E, v: raise E, v\n"
      "  else: exec 'x' in {1: 2}\n  return lambda z=p: z ** 2 < 3 < 4 and f(k=1)\n"
      "while 1L:\n try: pass\n finally: break\n";
  ParseErrorDetail detail{};
  Node* tree = parse_text_to_tree(src.data(), src.size(), file_input, &detail);
  ASSERT_TRUE(tree);
  {
    // A run without injected failures first proves that the source is valid, so that any error in
    // the loop below comes from memory.
    Ref<> ok = compile_tree(tree, "t.qm");
    ASSERT_TRUE(ok);
  }
  int failures_seen = 0;
  // Each round lets a later allocation fail, until a round finishes with none injected; 3000 is
  // only an upper bound. The same tree is compiled every time, so a failed compile must leave it
  // unchanged.
  for (int n = 1; n < 3000; n++) {
    mem_fail_after(n);
    int64_t before = mem_failures();
    Ref<> co = compile_tree(tree, "t.qm");
    // The failure counter is compared before injection is switched off, and injection is switched
    // off before any check runs, so the checks themselves are not disturbed.
    bool injected = mem_failures() != before;
    mem_fail_after(0);
    // Result and error state must agree in every round: code without a pending error, or no code
    // with one set.
    if (co) {
      EXPECT_FALSE(error_current());
    } else {
      EXPECT_TRUE(error_current()) << n;
      failures_seen++;
    }
    // Clears the error of this round, since a leftover one would make a later successful compile
    // look wrong.
    error_clear();
    if (!injected) break;
  }
  // Guards against a test that passes because hardly any failure was injected.
  EXPECT_GT(failures_seen, 50) << failures_seen;
  node_free(tree);
}

}  // namespace
}  // namespace quelm
