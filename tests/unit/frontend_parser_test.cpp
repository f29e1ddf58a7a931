// Tree shapes of every statement kind and the main expression forms, the
// parse driver's statuses with their line, offset and text, and the
// parser-stack limit.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "eval/periodic.h"
#include "frontend/graminit.h"
#include "frontend_test_util.h"

namespace quelm {
namespace {

using fe_test::children_of;
using fe_test::find_node;
using fe_test::outline;
using fe_test::parse_text;
using fe_test::Parsed;

// Outline of the first child of the root, or "error N" when the text does
// not parse.
std::string first_outline(const std::string& text, int start) {
  // The caller gets one string either way, so a text that fails to parse shows its status number
  // in the mismatch, for example "error 11" for PARSE_EOF, instead of dereferencing a null tree.
  Parsed p;
  parse_text(p, text, start);
  if (!p.tree) return "error " + std::to_string(p.detail.error);
  // Only child 0 is outlined, so the NEWLINE and ENDMARKER tokens that may follow it under the
  // root are not part of the expected shapes. The outline also drops a node whose only child is
  // another nonterminal: "pass" shows simple_stmt directly above pass_stmt, without the stmt that
  // children_of reports at the root. A node holding a single token, such as (atom NAME:x), is
  // kept.
  return outline(CHILD(p.tree, 0));
}

// Names of the root's children, or "error N" when the text does not parse.
std::string root_children(const std::string& text, int start) {
  Parsed p;
  parse_text(p, text, start);
  if (!p.tree) return "error " + std::to_string(p.detail.error);
  // This lists the direct children without dropping any level, which is why a statement appears
  // here as "stmt" and in an outline as "simple_stmt" or "if_stmt".
  return children_of(p.tree);
}

// Outline of the first statement of a file_input parse.
std::string stmt_outline(const std::string& text) { return first_outline(text, file_input); }

// Pairs a source text with the exact outline it must produce. The comparison is by whole string,
// so a change in spacing or token naming in the outline breaks the expectations here.
struct ShapeCase {
  const char* text;
  const char* shape;
};

// Each text ends with its own line end, because stmt_outline passes it to the parser unchanged.
// Optional parts get paired cases, such as print with and without operands, class with and without
// bases, and a one-line body against an indented suite.
TEST(FrontendParser, StatementShapes) {
  const ShapeCase cases[] = {
      {"x = 1\n", "(simple_stmt (expr_stmt (atom NAME:x) EQUAL (atom NUMBER:1)) NEWLINE)"},
      {"a = b = c\n",
       "(simple_stmt (expr_stmt (atom NAME:a) EQUAL (atom NAME:b) EQUAL (atom NAME:c)) NEWLINE)"},
      {"a; b;\n", "(simple_stmt (atom NAME:a) SEMI (atom NAME:b) SEMI NEWLINE)"},
      {"print a, b,\n",
       "(simple_stmt (print_stmt NAME:print (atom NAME:a) COMMA (atom NAME:b) COMMA) NEWLINE)"},
      {"print\n", "(simple_stmt (print_stmt NAME:print) NEWLINE)"},
      {"del x[0], y\n",
       "(simple_stmt (del_stmt NAME:del (exprlist (power (atom NAME:x) (trailer LSQB "
       "(atom NUMBER:0) RSQB)) COMMA (atom NAME:y))) NEWLINE)"},
      {"pass\n", "(simple_stmt (pass_stmt NAME:pass) NEWLINE)"},
      {"raise E, v, t\n",
       "(simple_stmt (raise_stmt NAME:raise (atom NAME:E) COMMA (atom NAME:v) COMMA "
       "(atom NAME:t)) NEWLINE)"},
      {"import a.b, c\n",
       "(simple_stmt (import_stmt NAME:import (dotted_name NAME:a DOT NAME:b) COMMA "
       "(dotted_name NAME:c)) NEWLINE)"},
      {"from d import e, f\n",
       "(simple_stmt (import_stmt NAME:from (dotted_name NAME:d) NAME:import NAME:e COMMA "
       "NAME:f) NEWLINE)"},
      {"from g import *\n",
       "(simple_stmt (import_stmt NAME:from (dotted_name NAME:g) NAME:import STAR) NEWLINE)"},
      {"global a, b\n", "(simple_stmt (global_stmt NAME:global NAME:a COMMA NAME:b) NEWLINE)"},
      {"exec 'x' in d, e\n",
       "(simple_stmt (exec_stmt NAME:exec (atom STRING:'x') NAME:in (atom NAME:d) COMMA "
       "(atom NAME:e)) NEWLINE)"},
      {"exec c\n", "(simple_stmt (exec_stmt NAME:exec (atom NAME:c)) NEWLINE)"},
      {"if a: x\nelif b: y\nelse: z\n",
       "(if_stmt NAME:if (atom NAME:a) COLON (simple_stmt (atom NAME:x) NEWLINE) NAME:elif "
       "(atom NAME:b) COLON (simple_stmt (atom NAME:y) NEWLINE) NAME:else COLON "
       "(simple_stmt (atom NAME:z) NEWLINE))"},
      {"while 1:\n  pass\n  break\n  continue\nelse: pass\n",
       "(while_stmt NAME:while (atom NUMBER:1) COLON (suite NEWLINE INDENT (simple_stmt "
       "(pass_stmt NAME:pass) NEWLINE) (simple_stmt (break_stmt NAME:break) NEWLINE) "
       "(simple_stmt (continue_stmt NAME:continue) NEWLINE) DEDENT) NAME:else COLON "
       "(simple_stmt (pass_stmt NAME:pass) NEWLINE))"},
      {"for i, j in x, y: pass\nelse: pass\n",
       "(for_stmt NAME:for (exprlist (atom NAME:i) COMMA (atom NAME:j)) NAME:in (testlist "
       "(atom NAME:x) COMMA (atom NAME:y)) COLON (simple_stmt (pass_stmt NAME:pass) NEWLINE) "
       "NAME:else COLON (simple_stmt (pass_stmt NAME:pass) NEWLINE))"},
      {"try: a\nexcept E, v: b\nexcept: c\nelse: d\n",
       "(try_stmt NAME:try COLON (simple_stmt (atom NAME:a) NEWLINE) (except_clause "
       "NAME:except (atom NAME:E) COMMA (atom NAME:v)) COLON (simple_stmt (atom NAME:b) "
       "NEWLINE) (except_clause NAME:except) COLON (simple_stmt (atom NAME:c) NEWLINE) "
       "NAME:else COLON (simple_stmt (atom NAME:d) NEWLINE))"},
      {"try: a\nfinally: b\n",
       "(try_stmt NAME:try COLON (simple_stmt (atom NAME:a) NEWLINE) NAME:finally COLON "
       "(simple_stmt (atom NAME:b) NEWLINE))"},
      {"def f(a, b=1, *c, **d):\n  return a\n",
       "(funcdef NAME:def NAME:f (parameters LPAR (varargslist (fpdef NAME:a) COMMA "
       "(fpdef NAME:b) EQUAL (atom NUMBER:1) COMMA STAR NAME:c COMMA DOUBLESTAR NAME:d) RPAR) "
       "COLON (suite NEWLINE INDENT (simple_stmt (return_stmt NAME:return (atom NAME:a)) "
       "NEWLINE) DEDENT))"},
      {"def g((a, (b,)), c,): return\n",
       "(funcdef NAME:def NAME:g (parameters LPAR (varargslist (fpdef LPAR (fplist (fpdef "
       "NAME:a) COMMA (fpdef LPAR (fplist (fpdef NAME:b) COMMA) RPAR)) RPAR) COMMA (fpdef "
       "NAME:c) COMMA) RPAR) COLON (simple_stmt (return_stmt NAME:return) NEWLINE))"},
      {"def h(): pass\n",
       "(funcdef NAME:def NAME:h (parameters LPAR RPAR) COLON (simple_stmt (pass_stmt "
       "NAME:pass) NEWLINE))"},
      {"class C(B, D): pass\n",
       "(classdef NAME:class NAME:C LPAR (testlist (atom NAME:B) COMMA (atom NAME:D)) RPAR "
       "COLON (simple_stmt (pass_stmt NAME:pass) NEWLINE))"},
      {"class C: pass\n",
       "(classdef NAME:class NAME:C COLON (simple_stmt (pass_stmt NAME:pass) NEWLINE))"},
  };
  // The source text is added to the message because the outline alone does not tell which case
  // failed. EXPECT lets the remaining cases run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(stmt_outline(c.text), c.shape) << c.text;
}

// Outline of the expression of an expression statement.
std::string expr_outline(const std::string& text) { return first_outline(text + "\n", eval_input); }

// Texts carry no line end here since expr_outline appends one. The nesting shows how operators
// bind: "-x ** 2" puts the power inside the factor, so the minus applies last, and "a ** b ** c"
// nests to the right. Operators of one level, as in "a + b - c", stay flat in a single node. "* *"
// with a space arrives as two STAR tokens and is accepted where DOUBLESTAR is.
TEST(FrontendParser, ExpressionShapes) {
  const ShapeCase cases[] = {
      {"a or b and not c",
       "(test (atom NAME:a) NAME:or (and_test (atom NAME:b) NAME:and (not_test NAME:not "
       "(atom NAME:c))))"},
      {"a < b not in c is not d <> e != f in g is h",
       "(comparison (atom NAME:a) (comp_op LESS) (atom NAME:b) (comp_op NAME:not NAME:in) "
       "(atom NAME:c) (comp_op NAME:is NAME:not) (atom NAME:d) (comp_op NOTEQUAL) (atom "
       "NAME:e) (comp_op NOTEQUAL) (atom NAME:f) (comp_op NAME:in) (atom NAME:g) (comp_op "
       "NAME:is) (atom NAME:h))"},
      {"a | b ^ c & d << e >> f",
       "(expr (atom NAME:a) VBAR (xor_expr (atom NAME:b) CIRCUMFLEX (and_expr (atom NAME:c) "
       "AMPER (shift_expr (atom NAME:d) LEFTSHIFT (atom NAME:e) RIGHTSHIFT (atom NAME:f)))))"},
      {"a + b - c * d / e % f",
       "(arith_expr (atom NAME:a) PLUS (atom NAME:b) MINUS (term (atom NAME:c) STAR (atom "
       "NAME:d) SLASH (atom NAME:e) PERCENT (atom NAME:f)))"},
      {"-x ** 2", "(factor MINUS (power (atom NAME:x) DOUBLESTAR (atom NUMBER:2)))"},
      {"~+a", "(factor TILDE (factor PLUS (atom NAME:a)))"},
      {"a ** b ** c",
       "(power (atom NAME:a) DOUBLESTAR (power (atom NAME:b) DOUBLESTAR (atom NAME:c)))"},
      {"(a, b)", "(atom LPAR (testlist (atom NAME:a) COMMA (atom NAME:b)) RPAR)"},
      {"()", "(atom LPAR RPAR)"},
      {"[1]", "(atom LSQB (atom NUMBER:1) RSQB)"},
      {"[]", "(atom LSQB RSQB)"},
      {"{1: 2, 3: 4,}",
       "(atom LBRACE (dictmaker (atom NUMBER:1) COLON (atom NUMBER:2) COMMA (atom NUMBER:3) "
       "COLON (atom NUMBER:4) COMMA) RBRACE)"},
      {"{}", "(atom LBRACE RBRACE)"},
      {"`x, y`", "(atom BACKQUOTE (testlist (atom NAME:x) COMMA (atom NAME:y)) BACKQUOTE)"},
      {"'a' \"b\" 'c'", "(atom STRING:'a' STRING:\"b\" STRING:'c')"},
      {"f(a, k=1)(b).c[1:2, ::3, ...]",
       "(power (atom NAME:f) (trailer LPAR (arglist (atom NAME:a) COMMA (argument (atom "
       "NAME:k) EQUAL (atom NUMBER:1))) RPAR) (trailer LPAR (atom NAME:b) RPAR) (trailer DOT "
       "NAME:c) (trailer LSQB (subscriptlist (subscript (atom NUMBER:1) COLON (atom NUMBER:2)) "
       "COMMA (subscript COLON (sliceop COLON (atom NUMBER:3))) COMMA (subscript DOT DOT DOT)) "
       "RSQB))"},
      {"x[:]", "(power (atom NAME:x) (trailer LSQB (subscript COLON) RSQB))"},
      {"x[a:]", "(power (atom NAME:x) (trailer LSQB (subscript (atom NAME:a) COLON) RSQB))"},
      {"x[::]", "(power (atom NAME:x) (trailer LSQB (subscript COLON (sliceop COLON)) RSQB))"},
      {"f()", "(power (atom NAME:f) (trailer LPAR RPAR))"},
      {"lambda a, * * kw: a",
       "(lambdef NAME:lambda (varargslist (fpdef NAME:a) COMMA STAR STAR NAME:kw) COLON (atom "
       "NAME:a))"},
      {"lambda *a, * *k: 0",
       "(lambdef NAME:lambda (varargslist STAR NAME:a COMMA STAR STAR NAME:k) COLON (atom "
       "NUMBER:0))"},
      {"lambda: 0", "(lambdef NAME:lambda COLON (atom NUMBER:0))"},
      {"1, 2,", "(testlist (atom NUMBER:1) COMMA (atom NUMBER:2) COMMA)"},
  };
  for (const auto& c : cases) EXPECT_EQ(expr_outline(c.text), c.shape) << c.text;
}

TEST(FrontendParser, RootShapes) {
  {
    // An empty file is a valid file_input: the root exists and holds just the end marker, whose
    // text is an empty string and not null.
    Parsed p;
    parse_text(p, "", file_input);
    ASSERT_NE(p.tree, nullptr);
    EXPECT_EQ(children_of(p.tree), "ENDMARKER");
    EXPECT_STREQ(CHILD(p.tree, 0)->text, "");
  }
  {
    // Without a final line end the end marker becomes the statement's NEWLINE.
    Parsed p;
    parse_text(p, "x = 1", file_input);
    ASSERT_NE(p.tree, nullptr);
    EXPECT_EQ(children_of(p.tree), "stmt ENDMARKER");
    EXPECT_EQ(outline(p.tree),
              "(file_input (simple_stmt (expr_stmt (atom NAME:x) EQUAL (atom NUMBER:1)) "
              "NEWLINE) ENDMARKER)");
  }
  {
    // An indented block without a final line end parses like one with it.
    Parsed a, b;
    parse_text(a, "if x:\n  y", file_input);
    parse_text(b, "if x:\n  y\n", file_input);
    ASSERT_NE(a.tree, nullptr);
    ASSERT_NE(b.tree, nullptr);
    // Only the first child of each root is compared, so a difference in the tokens that follow the
    // statement would go unnoticed here.
    EXPECT_EQ(outline(CHILD(a.tree, 0)), outline(CHILD(b.tree, 0)));
  }
  // One line end can yield two NEWLINE tokens. For "x = 1\n" the first closes the simple_stmt and
  // the second is a child of the root. For "if x: y\n" the first belongs to the body and the
  // second follows compound_stmt. A simple statement under single_input is complete after its own
  // NEWLINE, so its root has neither a second one nor an ENDMARKER.
  const struct {
    const char* text;
    int start;
    const char* children;
  } roots[] = {
      {"x = 1\n", file_input, "stmt NEWLINE ENDMARKER"},
      {"1, 2\n", eval_input, "testlist NEWLINE NEWLINE ENDMARKER"},
      {"x\n", single_input, "simple_stmt"},
      {"if x: y\n", single_input, "compound_stmt NEWLINE"},
  };
  for (const auto& r : roots) EXPECT_EQ(root_children(r.text, r.start), r.children) << r.text;
  {
    // Comments end up as NEWLINE text; tokens carry line numbers.
    Parsed p;
    parse_text(p, "\n\nx = 1 # note\n", file_input);
    ASSERT_NE(p.tree, nullptr);
    const Node* s = find_node(p.tree, simple_stmt);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(CHILD(s, 1)->text, "# note");
    EXPECT_EQ(CHILD(s, 1)->lineno, 3);
    EXPECT_EQ(s->lineno, 3);
    EXPECT_EQ(find_node(p.tree, NAME)->lineno, 3);
  }
}

TEST(FrontendParser, InteractiveStatements) {
  // Runs one interactive parse over an in-memory stream and returns the root's children and
  // everything written to stderr. The number of prompts in that output tells how many lines the
  // parser asked for, which is what these cases check.
  auto parse_interactive = [](const std::string& input, std::string* tree, std::string* err) {
    // fmemopen takes a non-const buffer, but the stream is opened for reading, so the string is
    // not modified.
    FILE* fp = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
    ParseErrorDetail d;
    testing::internal::CaptureStderr();
    Node* n = parse_stream_to_tree(fp, "<stdin>", single_input, ">>> ", "... ", &d);
    *err = testing::internal::GetCapturedStderr();
    *tree = n ? children_of(n) : "error " + std::to_string(d.error);
    // The tree and the error text both belong to the caller. The children are turned into a string
    // before the tree is freed, and after a failed parse node_free is given a null pointer.
    node_free(n);
    mem_free(d.text);
    std::fclose(fp);
  };
  std::string tree, err;
  // An empty line is a complete input of its own, so a single prompt is enough.
  parse_interactive("\n", &tree, &err);
  EXPECT_EQ(tree, "NEWLINE");
  EXPECT_EQ(err, ">>> ");
  parse_interactive("x = 1\nmore\n", &tree, &err);
  EXPECT_EQ(tree, "simple_stmt");
  EXPECT_EQ(err, ">>> ");  // the next line is not read
  // Three prompts for three lines: the header, the body line and the blank line that ends the
  // block. "z" is left in the stream.
  parse_interactive("if x:\n  y\n\nz\n", &tree, &err);
  EXPECT_EQ(tree, "compound_stmt NEWLINE");
  EXPECT_EQ(err, ">>> ... ... ");
  // A string that is still open at the end of the line also asks for the continuation prompt.
  parse_interactive("s = '''a\nb'''\n", &tree, &err);
  EXPECT_EQ(tree, "simple_stmt");
  EXPECT_EQ(err, ">>> ... ");
  // End of input at the first prompt is PARSE_EOF.
  parse_interactive("", &tree, &err);
  EXPECT_EQ(tree, "error 11");
  // The line break after the prompt is written at end of input, so it is part of the expected
  // output.
  EXPECT_EQ(err, ">>> \n");
}

// Expected status and position for one text. The text is a std::string because one case contains a
// NUL byte, which a plain C string could not carry past that point.
struct ErrorCase {
  std::string text;
  int start;
  int error;
  int lineno;
  int offset;
  const char* line;
};

// For an unexpected token the offset counts the characters up to its end: in "x = = 1" the second
// "=" is character 5. An unexpected indent ends after its blanks, so "  y = 2" gives 2. For the
// unclosed triple-quoted string the count runs from the start of its first line: 11 characters
// with the line end, plus "def", makes 14, and the reported text covers both lines although the
// line number is 2.
TEST(FrontendParser, ErrorDetails) {
  const ErrorCase cases[] = {
      {"x = = 1\n", file_input, PARSE_SYNTAX_ERROR, 1, 5, "x = = 1\n"},
      {"if x:\nfoo\n", file_input, PARSE_SYNTAX_ERROR, 2, 3, "foo\n"},
      {"x = 1\n  y = 2\n", file_input, PARSE_SYNTAX_ERROR, 2, 2, "  y = 2\n"},
      {"x = (1,\n", file_input, PARSE_EOF, 1, 8, "x = (1,\n"},
      {"x = (1,\n2,\n", file_input, PARSE_SYNTAX_ERROR, 2, 3, "2,\n"},
      {"'abc\n", file_input, PARSE_BAD_TOKEN, 1, 4, "'abc\n"},
      {"x = '''abc\ndef", file_input, PARSE_BAD_TOKEN, 2, 14, "x = '''abc\ndef"},
      {"a \\ b\n", file_input, PARSE_BAD_TOKEN, 1, 6, "a \\ b\n"},
      {"1\n2\n", eval_input, PARSE_SYNTAX_ERROR, 2, 1, "2\n"},
      {"x\n", eval_input + 0, PARSE_DONE, 0, 0, "<null>"},
      {"", single_input, PARSE_EOF, 0, 0, ""},
      {"def = 1\n", file_input, PARSE_SYNTAX_ERROR, 1, 5, "def = 1\n"},
      {"f(a b)\n", file_input, PARSE_SYNTAX_ERROR, 1, 5, "f(a b)\n"},
      {"try: a\nexcept: b\nfinally: c\n", file_input, PARSE_SYNTAX_ERROR, 3, 7, "finally: c\n"},
      {"x[...] = 1\n...\n", file_input, PARSE_SYNTAX_ERROR, 2, 1, "...\n"},
      {"a $ b\n", file_input, PARSE_SYNTAX_ERROR, 1, 3, "a $ b\n"},
      {std::string("x = 1\0\n", 7), file_input, PARSE_BAD_TOKEN, 1, 5, "x = 1"},
  };
  for (const auto& c : cases) {
    // A fresh Parsed for each case keeps the detail of one parse from showing up in the next.
    Parsed p;
    parse_text(p, c.text, c.start);
    EXPECT_EQ(p.detail.error, c.error) << c.text;
    EXPECT_EQ(p.detail.lineno, c.lineno) << c.text;
    EXPECT_EQ(p.detail.offset, c.offset) << c.text;
    // The successful case expects "<null>" here, while end of input under single_input expects an
    // empty string, so the two remain distinguishable.
    EXPECT_EQ(p.text(), c.line) << c.text;
    // Parsing from a string supplies no file name, in contrast to the stream test, where the name
    // passed in is reported back.
    EXPECT_EQ(p.detail.filename, nullptr);
    // Ties the two results together: the tree is null exactly when the status is not PARSE_DONE,
    // so a caller may test either one.
    EXPECT_EQ(p.tree == nullptr, c.error != PARSE_DONE) << c.text;
  }
}

// Kept apart from the table because this error also writes a message to stderr, which has to be
// captured. The third line is indented by 2, which matches neither open level, 0 or 4. The offset
// of 4 covers the whole line including its line end.
TEST(FrontendParser, IndentationErrorDetails) {
  Parsed p;
  testing::internal::CaptureStderr();
  parse_text(p, "if x:\n    a\n  b\n", file_input);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "inconsistent dedent\n");
  EXPECT_EQ(p.detail.error, PARSE_BAD_TOKEN);
  EXPECT_EQ(p.detail.lineno, 3);
  EXPECT_EQ(p.detail.offset, 4);
  EXPECT_EQ(p.text(), "  b\n");
}

TEST(FrontendParser, StreamErrorDetails) {
  const char text[] = "x = 1\r\ny = = 2\r\n";
  // The size leaves out the terminating NUL of the array, which would otherwise be read as part of
  // the source.
  FILE* fp = fmemopen(const_cast<char*>(text), sizeof text - 1, "r");
  ParseErrorDetail d;
  // Null prompts make this a plain, non-interactive read.
  Node* n = parse_stream_to_tree(fp, "mod.qm", file_input, nullptr, nullptr, &d);
  EXPECT_EQ(n, nullptr);
  EXPECT_EQ(d.error, PARSE_SYNTAX_ERROR);
  EXPECT_STREQ(d.filename, "mod.qm");
  EXPECT_EQ(d.lineno, 2);
  EXPECT_EQ(d.offset, 5);
  // The input line ends in "\r\n" but is reported with "\n" alone. The error position is
  // unaffected, since the second "=" is character 5 either way.
  EXPECT_STREQ(d.text, "y = = 2\n");
  mem_free(d.text);
  std::fclose(fp);
}

// A stream whose reads fail with EINTR after the keyboard interrupt.
ssize_t interrupted_read(void*, char*, size_t) {
  // The handler is called directly, so the interrupt arrives at a fixed moment, during the read,
  // and no real signal has to be delivered to the test process.
  signal_trip_handler(SIGINT);
  // Set after the handler call, so nothing the handler does can change the errno that the reader
  // sees along with the -1.
  errno = EINTR;
  return -1;
}

TEST(FrontendParser, InterruptedInteractiveRead) {
  // The members are read, write, seek and close. Only reading is needed, and closing a stream
  // without a close function takes no further action.
  cookie_io_functions_t io = {interrupted_read, nullptr, nullptr, nullptr};
  FILE* fp = fopencookie(nullptr, "r", io);
  ASSERT_NE(fp, nullptr);
  ParseErrorDetail d;
  testing::internal::CaptureStderr();
  Node* n = parse_stream_to_tree(fp, "<stdin>", single_input, ">>> ", "... ", &d);
  // The prompt still goes to stderr. It is captured to keep the test output quiet, and its content
  // is not checked.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(n, nullptr);
  // An interrupt has its own status and is not reported as end of input. No line was completed, so
  // line and offset stay 0, yet the text is an empty string that must still be freed.
  EXPECT_EQ(d.error, PARSE_INTERRUPTED);
  EXPECT_EQ(d.lineno, 0);
  EXPECT_EQ(d.offset, 0);
  EXPECT_STREQ(d.text, "");
  mem_free(d.text);
  std::fclose(fp);
}

// For 2 pairs the result is "((1))\n".
std::string nested_parens(int pairs) {
  return std::string(pairs, '(') + "1" + std::string(pairs, ')') + "\n";
}

// Entries stay on the stack while their rule is open. A nested expression opens 14 rules, from
// testlist down to atom, and 5 more lie above the first, from file_input to expr_stmt. With 34
// pairs there are 35 such expressions, so 5 + 35 * 14 = 495 entries, which fit. With 35 pairs the
// total would be 509, beyond the limit of 500. Adding or removing a rule in that chain moves the
// boundary tested here.
TEST(FrontendParser, StackLimit) {
  {
    Parsed p;
    testing::internal::CaptureStderr();
    parse_text(p, nested_parens(34), file_input);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(p.tree, nullptr);
  }
  {
    Parsed p;
    testing::internal::CaptureStderr();
    parse_text(p, nested_parens(35), file_input);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "s_push: parser stack overflow\n");
    EXPECT_EQ(p.tree, nullptr);
    EXPECT_EQ(p.detail.error, PARSE_NO_MEMORY);
    EXPECT_EQ(p.detail.lineno, 1);
    EXPECT_EQ(p.detail.offset, 36);  // just after the number, which needed the 501st entry
    EXPECT_EQ(p.text(), nested_parens(35));
  }
  {
    Parsed p;
    testing::internal::CaptureStderr();
    // The overflow is met long before the end of the text, so the status is PARSE_NO_MEMORY and
    // not the one for unclosed parentheses, and the message is printed once.
    parse_text(p, std::string(10000, '(') + "\n", file_input);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "s_push: parser stack overflow\n");
    EXPECT_EQ(p.detail.error, PARSE_NO_MEMORY);
  }
}

TEST(FrontendParser, KeywordsAreReserved) {
  const Grammar* g = get_grammar();
  for (const char* kw :
       {"def",  "print",   "del",    "pass", "break", "continue", "return", "raise",  "import",
        "from", "global",  "exec",   "in",   "if",    "elif",     "else",   "while",  "for",
        "try",  "finally", "except", "or",   "and",   "not",      "is",     "lambda", "class"}) {
    // A keyword arrives as a NAME token, and its text selects a label of its own.
    int l = label_for_token(g, NAME, kw);
    // This must be an ASSERT: the label indexes g_ll on the next line, and a failed lookup returns
    // -1.
    ASSERT_GT(l, 0) << kw;
    EXPECT_STREQ(g->g_ll[l].lb_str, kw);
    Parsed p;
    // Used as an assignment target, a keyword must fail in the parser itself, even for print or
    // exec, which can start a statement.
    parse_text(p, std::string(kw) + " = 1\n", file_input);
    EXPECT_EQ(p.tree, nullptr) << kw;
  }
  // "define" begins with "def" but gets the label of ordinary names, so the keyword match is on
  // the whole text.
  EXPECT_EQ(label_for_token(g, NAME, "define"), 12);
  EXPECT_EQ(label_for_token(g, NOTEQUAL, "<>"), 85);
  EXPECT_EQ(label_for_token(g, NOTEQUAL, "!="), 85);
  // No label exists for this text, hence -1. The same lookup result explains why "a $ b" is a
  // syntax error at that character and not a bad token.
  EXPECT_EQ(label_for_token(g, OP, "$"), -1);
  EXPECT_EQ(label_for_token(g, INDENT, ""), 70);
}

// Pins the numbering of the built-in tables. Label and symbol numbers are written out as constants
// in these tests, so a changed grammar requires new values here and in KeywordsAreReserved.
TEST(FrontendParser, GrammarTables) {
  Grammar* g = get_grammar();
  EXPECT_EQ(g->g_ndfas, 56);
  EXPECT_EQ(g->g_nlabels, 122);
  EXPECT_EQ(g->g_start, single_input);
  const char* names[] = {
      "single_input",  "file_input", "eval_input",  "funcdef",     "parameters",  "varargslist",
      "fpdef",         "fplist",     "stmt",        "simple_stmt", "small_stmt",  "expr_stmt",
      "print_stmt",    "del_stmt",   "pass_stmt",   "flow_stmt",   "break_stmt",  "continue_stmt",
      "return_stmt",   "raise_stmt", "import_stmt", "dotted_name", "global_stmt", "exec_stmt",
      "compound_stmt", "if_stmt",    "while_stmt",  "for_stmt",    "try_stmt",    "except_clause",
      "suite",         "test",       "and_test",    "not_test",    "comparison",  "comp_op",
      "expr",          "xor_expr",   "and_expr",    "shift_expr",  "arith_expr",  "term",
      "factor",        "power",      "atom",        "lambdef",     "trailer",     "subscriptlist",
      "subscript",     "sliceop",    "exprlist",    "testlist",    "dictmaker",   "classdef",
      "arglist",       "argument"};
  // Symbols are numbered from 256 without gaps, in the order of the names array: single_input is
  // 256 and argument, at index 55, is 311. Both the name and the type are checked, so two swapped
  // entries cannot pass.
  for (int i = 0; i < 56; ++i) {
    EXPECT_STREQ(dfa_for_symbol(g, 256 + i)->d_name, names[i]);
    EXPECT_EQ(dfa_for_symbol(g, 256 + i)->d_type, 256 + i);
  }
  EXPECT_EQ(dfa_for_symbol(g, argument)->d_nstates, 4);
  EXPECT_EQ(dfa_for_symbol(g, varargslist)->d_nstates, 11);
  EXPECT_EQ(dfa_for_symbol(g, atom)->d_nstates, 11);
  // comp_op's state 0 holds both NOTEQUAL labels.
  const DfaState& s = dfa_for_symbol(g, comp_op)->d_state[0];
  EXPECT_EQ(s.s_narcs, 10);
  // Arcs 5 and 6 carry different labels for the same token type. Looking up either spelling gives
  // the first of them, 85.
  EXPECT_EQ(s.s_arc[5].a_lbl, 85);
  EXPECT_EQ(s.s_arc[6].a_lbl, 86);
  // First sets.
  const Dfa* t = dfa_for_symbol(g, test);
  for (int l : {12, 16, 77, 98, 99, 103, 107, 109, 112, 113, 114, 115})
    EXPECT_TRUE(in_first_set(t, l)) << l;
  // Label 51 can begin a subscript but not a test, which checks that the first sets differ where
  // the rules do.
  EXPECT_FALSE(in_first_set(t, 51));
  EXPECT_TRUE(in_first_set(dfa_for_symbol(g, subscript), 51));
  // The tables come finished: a parser needs no set-up.
  EXPECT_EQ(g->g_accel, 1);
}

// Accelerating a copy of the tables at run time gives the rows built in.
TEST(FrontendParser, AcceleratorsMatchRunTimeBuild) {
  Grammar* g = get_grammar();
  // Copying the Dfa entries does not copy their states: each d_state still points into the
  // built-in tables until it is redirected below.
  std::vector<Dfa> dfas(g->g_dfa, g->g_dfa + g->g_ndfas);
  std::vector<std::vector<DfaState>> states;
  for (Dfa& d : dfas) {
    states.emplace_back(d.d_state, d.d_state + d.d_nstates);
    for (DfaState& s : states.back()) {
      // Clearing the accelerator fields makes the later comparison meaningful, since whatever is
      // found in them afterwards was written by the run-time build.
      s.s_lower = s.s_upper = s.s_accept = 0;
      s.s_accel = nullptr;
    }
    // The pointer stays valid when the outer vector grows, because moving an inner vector keeps
    // its buffer. Adding elements to an inner vector after this point could invalidate it.
    d.d_state = states.back().data();
  }
  Grammar copy = *g;
  copy.g_dfa = dfas.data();
  // With the flag at 0, parser_new builds the accelerators for the copy and sets the flag to 1.
  // The flag in the built-in grammar is left alone.
  copy.g_accel = 0;
  testing::internal::CaptureStdout();
  Parser* ps = parser_new(&copy, file_input);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // no ambiguity
  // The rows belong to the grammar and not to the parser, so they can still be compared after the
  // parser is gone.
  parser_free(ps);
  EXPECT_EQ(copy.g_accel, 1);
  int rows = 0;
  for (int i = 0; i < g->g_ndfas; ++i)
    for (int k = 0; k < g->g_dfa[i].d_nstates; ++k) {
      const DfaState& want = g->g_dfa[i].d_state[k];
      DfaState& got = dfas[static_cast<size_t>(i)].d_state[k];
      ASSERT_EQ(got.s_accept, want.s_accept) << i << " " << k;
      ASSERT_EQ(got.s_lower, want.s_lower) << i << " " << k;
      ASSERT_EQ(got.s_upper, want.s_upper) << i << " " << k;
      // A row covers the labels from s_lower up to but not including s_upper, and entry j stands
      // for label s_lower + j. The bounds were asserted equal above, so both rows have the same
      // length, and an empty range reads neither pointer.
      for (int j = 0; j < want.s_upper - want.s_lower; ++j)
        ASSERT_EQ(got.s_accel[j], want.s_accel[j]) << i << " " << k << " " << j;
      if (got.s_accel) {
        // The build allocated these rows for the copy, and the test has to release them. The cast
        // is needed because s_accel points to const. The built-in rows are not touched.
        mem_free(const_cast<int*>(got.s_accel));
        ++rows;
      }
    }
  // States without a row are not counted, so this is the number of states that got one and guards
  // against a build that leaves rows out.
  EXPECT_EQ(rows, 198);
}

TEST(FrontendParser, NodeChildrenGrow) {
  Node* n = node_new(file_input);
  ASSERT_NE(n, nullptr);
  for (int i = 0; i < 100000; ++i) {
    // Each child needs its own allocated text, because the tree takes it over and node_free
    // releases it. A string literal could not be passed here.
    char* t = static_cast<char*>(mem_alloc(2));
    t[0] = 'x';
    t[1] = 0;
    ASSERT_NE(addchild(n, NAME, t, i), nullptr);
  }
  EXPECT_EQ(NCH(n), 100000);
  // The line number equals the index, so the last child shows that entries were stored in the
  // right place while the child array grew.
  EXPECT_EQ(CHILD(n, 99999)->lineno, 99999);
  node_free(n);
}

}  // namespace
}  // namespace quelm
