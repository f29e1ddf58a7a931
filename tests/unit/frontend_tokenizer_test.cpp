// Token streams of representative lines, in all three reading modes, and
// the tokenizer's error statuses and diagnostics.
#include <gtest/gtest.h>

#include <string>

#include "frontend_test_util.h"

namespace quelm {
namespace {

using fe_test::tokens_of_stream;
using fe_test::tokens_of_text;

// Compares the tokenizer's output with expected strings, mostly through tokens_of_text and
// tokens_of_stream, which scan up to the first ENDMARKER or ERRORTOKEN and join the tokens with
// spaces. Each token is its name followed by its source text in single quotes, and ERRORTOKEN is
// followed by the tokenizer's done status instead of ending in a bare name. Tests that need more
// than this string, such as line numbers, bracket depth or tokens after the first end marker, open
// a Tokenizer themselves, call tok_scan and close it. Diagnostics and prompts go to standard
// error, so those tests capture it around the scan.
struct TokCase {
  const char* text;
  const char* tokens;
};

TEST(FrontendTokenizer, TokenStreams) {
  // The quotes around a token's text are added by the helper, so the string 'a' shows as
  // STRING''a''. NEWLINE has text only when a comment precedes the line end, as in NEWLINE'#
  // note'. Some rows pin down where a token stops: 08 splits into 0 and 8, 0e5 into 0 and the name
  // e5, while the incomplete 1E+ stays one NUMBER. A carriage return is dropped before a line feed
  // but is an OP token elsewhere.
  const TokCase cases[] = {
      {"", "ENDMARKER"},
      {"x = 1\n", "NAME'x' EQUAL'=' NUMBER'1' NEWLINE ENDMARKER"},
      {"x.y\n", "NAME'x' DOT'.' NAME'y' NEWLINE ENDMARKER"},
      {"a <> b != c\n", "NAME'a' NOTEQUAL'<>' NAME'b' NOTEQUAL'!=' NAME'c' NEWLINE ENDMARKER"},
      {"a ! b\n", "NAME'a' OP'!' NAME'b' NEWLINE ENDMARKER"},
      {"a==b<=c>=d<<e>>f**g\n",
       "NAME'a' EQEQUAL'==' NAME'b' LESSEQUAL'<=' NAME'c' GREATEREQUAL'>=' NAME'd' "
       "LEFTSHIFT'<<' NAME'e' RIGHTSHIFT'>>' NAME'f' DOUBLESTAR'**' NAME'g' NEWLINE ENDMARKER"},
      {"( ) [ ] : , ; + - * / | & < > = . % ` { } ~ ^\n",
       "LPAR'(' RPAR')' LSQB'[' RSQB']' COLON':' COMMA',' SEMI';' PLUS'+' MINUS'-' STAR'*' "
       "SLASH'/' VBAR'|' AMPER'&' LESS'<' GREATER'>' EQUAL'=' DOT'.' PERCENT'%' "
       "BACKQUOTE'`' LBRACE'{' RBRACE'}' TILDE'~' CIRCUMFLEX'^' NEWLINE ENDMARKER"},
      {"lambda * * kw: 0\n",
       "NAME'lambda' STAR'*' STAR'*' NAME'kw' COLON':' NUMBER'0' NEWLINE ENDMARKER"},
      {"def f(*a, **k): pass\n",
       "NAME'def' NAME'f' LPAR'(' STAR'*' NAME'a' COMMA',' DOUBLESTAR'**' NAME'k' RPAR')' "
       "COLON':' NAME'pass' NEWLINE ENDMARKER"},
      {"'a' \"b\"\n", "STRING''a'' STRING'\"b\"' NEWLINE ENDMARKER"},
      {"x[...]\n", "NAME'x' LSQB'[' DOT'.' DOT'.' DOT'.' RSQB']' NEWLINE ENDMARKER"},
      {"0x1fL 017 1.5e-3j .5 1. 12L\n",
       "NUMBER'0x1fL' NUMBER'017' NUMBER'1.5e-3j' NUMBER'.5' NUMBER'1.' NUMBER'12L' NEWLINE "
       "ENDMARKER"},
      {"08 0e5\n", "NUMBER'0' NUMBER'8' NUMBER'0' NAME'e5' NEWLINE ENDMARKER"},
      {"0j 0X 1e 1E+ 3.14 10j 0.5J 7l\n",
       "NUMBER'0j' NUMBER'0X' NUMBER'1e' NUMBER'1E+' NUMBER'3.14' NUMBER'10j' NUMBER'0.5J' "
       "NUMBER'7l' NEWLINE ENDMARKER"},
      {"x = 1 # note\n", "NAME'x' EQUAL'=' NUMBER'1' NEWLINE'# note' ENDMARKER"},
      {"# only a comment\n   \n\t\nx\n", "NAME'x' NEWLINE ENDMARKER"},
      {"f(1,\n  2)\n", "NAME'f' LPAR'(' NUMBER'1' COMMA',' NUMBER'2' RPAR')' NEWLINE ENDMARKER"},
      {"x = 1 + \\\n    2\n", "NAME'x' EQUAL'=' NUMBER'1' PLUS'+' NUMBER'2' NEWLINE ENDMARKER"},
      {"if x:\n  y\n", "NAME'if' NAME'x' COLON':' NEWLINE INDENT NAME'y' NEWLINE DEDENT ENDMARKER"},
      {"if a:\n if b:\n  c\nd\n",
       "NAME'if' NAME'a' COLON':' NEWLINE INDENT NAME'if' NAME'b' COLON':' NEWLINE INDENT "
       "NAME'c' NEWLINE DEDENT DEDENT NAME'd' NEWLINE ENDMARKER"},
      {"if a:\n  b\n\n  # c\n  d\n",
       "NAME'if' NAME'a' COLON':' NEWLINE INDENT NAME'b' NEWLINE NAME'd' NEWLINE DEDENT "
       "ENDMARKER"},
      {"x = 1", "NAME'x' EQUAL'=' NUMBER'1' ENDMARKER"},
      {"'''a\n'b\"\nc'''\n", "STRING''''a\n'b\"\nc'''' NEWLINE ENDMARKER"},
      {"\"\"\"x\"\"\" ''\n", "STRING'\"\"\"x\"\"\"' STRING'''' NEWLINE ENDMARKER"},
      {"'a\\'b' 'c\\\nd'\n", "STRING''a\\'b'' STRING''c\\\nd'' NEWLINE ENDMARKER"},
      {"_a1 B_2 __x__\n", "NAME'_a1' NAME'B_2' NAME'__x__' NEWLINE ENDMARKER"},
      {"x = 1\r\ny = 2\r\n",
       "NAME'x' EQUAL'=' NUMBER'1' NEWLINE NAME'y' EQUAL'=' NUMBER'2' NEWLINE ENDMARKER"},
      {"a\rb\n", "NAME'a' OP'\r' NAME'b' NEWLINE ENDMARKER"},
      {"\xe9t\xe9\n", "OP'\xe9' NAME't' OP'\xe9' NEWLINE ENDMARKER"},
      {")x\n", "RPAR')' NAME'x' NEWLINE ENDMARKER"},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the message shows
    // which input failed.
    EXPECT_EQ(tokens_of_text(c.text), c.tokens) << "text mode: " << c.text;
  }
}

TEST(FrontendTokenizer, StreamModeMatchesTextMode) {
  EXPECT_EQ(tokens_of_stream("x = 1\n"), "NAME'x' EQUAL'=' NUMBER'1' NEWLINE ENDMARKER");
  // A last line without a line end is given one in a stream.
  EXPECT_EQ(tokens_of_stream("x = 1"), "NAME'x' EQUAL'=' NUMBER'1' NEWLINE ENDMARKER");
  // The bare NEWLINE shows that the carriage return does not become part of the token text.
  EXPECT_EQ(tokens_of_stream("x\r\ny\r\n"), "NAME'x' NEWLINE NAME'y' NEWLINE ENDMARKER");
  EXPECT_EQ(tokens_of_stream("if x:\n  y\n"),
            "NAME'if' NAME'x' COLON':' NEWLINE INDENT NAME'y' NEWLINE DEDENT ENDMARKER");
  // A stream is read line by line, yet the start and end pointers of a token must span both lines
  // of this string as one unbroken piece of text.
  EXPECT_EQ(tokens_of_stream("s = '''a\nb'''\n"),
            "NAME's' EQUAL'=' STRING''''a\nb'''' NEWLINE ENDMARKER");
}

// Each text indents a with one mix of blanks and b with another. When both reach the same column
// there is no INDENT or DEDENT between them, which is how the expected strings show the computed
// column. In the form feed case two spaces count to 2, the form feed goes back to 0 and two more
// spaces give 2 again, the column of a.
TEST(FrontendTokenizer, TabStops) {
  // A tab at column 3 moves to column 8 with the default tab size.
  EXPECT_EQ(tokens_of_text("if x:\n        a\n   \tb\n"),
            "NAME'if' NAME'x' COLON':' NEWLINE INDENT NAME'a' NEWLINE NAME'b' NEWLINE DEDENT "
            "ENDMARKER");
  // With tab size 4 it moves to column 4.
  EXPECT_EQ(tokens_of_text("# vi:set tabsize=4:\nif x:\n    a\n   \tb\n"),
            "NAME'if' NAME'x' COLON':' NEWLINE INDENT NAME'a' NEWLINE NAME'b' NEWLINE DEDENT "
            "ENDMARKER");
  // The setting is also found without a space after the hash sign, with extra blanks around the
  // words and without the closing colon.
  EXPECT_EQ(tokens_of_text("#vi:set   tabsize=  4\nif x:\n    a\n   \tb\n"),
            "NAME'if' NAME'x' COLON':' NEWLINE INDENT NAME'a' NEWLINE NAME'b' NEWLINE DEDENT "
            "ENDMARKER");
  // Tab sizes 0 and 41 are ignored: the tab still goes to column 8.
  for (const char* size : {"0", "41"}) {
    std::string text = std::string("# vi:set tabsize=") + size + ":\nif x:\n        a\n   \tb\n";
    // Here a sits at column 8, so b joins its block only if the tab went to column 8; a tab size
    // of 41 would have moved b to column 41 and produced an INDENT.
    EXPECT_EQ(tokens_of_text(text),
              "NAME'if' NAME'x' COLON':' NEWLINE INDENT NAME'a' NEWLINE NAME'b' NEWLINE DEDENT "
              "ENDMARKER")
        << size;
  }
  // A form feed resets the column.
  EXPECT_EQ(tokens_of_text("if x:\n  a\n  \f  b\n"),
            "NAME'if' NAME'x' COLON':' NEWLINE INDENT NAME'a' NEWLINE NAME'b' NEWLINE DEDENT "
            "ENDMARKER");
}

// The open levels are at columns 0 and 4, and b at column 2 matches neither. The status after
// ERRORTOKEN is the same 13 as for a malformed token, so only the message on standard error tells
// the indentation errors apart.
TEST(FrontendTokenizer, IndentationErrors) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(tokens_of_text("if x:\n    a\n  b\n"),
            "NAME'if' NAME'x' COLON':' NEWLINE INDENT NAME'a' NEWLINE ERRORTOKEN:13");
  // Reading the captured text also ends the capture. This has to happen before the next
  // CaptureStderr, since googletest allows one capture of a stream at a time.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "inconsistent dedent\n");

  // 99 levels are accepted, the 100th is refused.
  auto nested = [](int levels) {
    std::string s;
    // Line i is indented by i spaces, so each line after the first opens one level and the final
    // pass opens the last. nested(2) gives "if x:", " if x:" and "  pass", which is two INDENT
    // tokens.
    for (int i = 0; i < levels; ++i) s += std::string(i, ' ') + "if x:\n";
    s += std::string(levels, ' ') + "pass\n";
    return s;
  };
  testing::internal::CaptureStderr();
  std::string ok = tokens_of_text(nested(99));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ok.find("ERRORTOKEN"), std::string::npos);
  testing::internal::CaptureStderr();
  std::string bad = tokens_of_text(nested(100));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "excessive indent\n");
  EXPECT_NE(bad.find("ERRORTOKEN:13"), std::string::npos);
}

// Covers strings that meet a line end or the end of input before their closing quote, and a
// backslash that is not directly followed by a line end. Tokens before the bad one are still
// delivered.
TEST(FrontendTokenizer, BadTokens) {
  EXPECT_EQ(tokens_of_text("'abc\n"), "ERRORTOKEN:13");
  EXPECT_EQ(tokens_of_text("x = 'abc"), "NAME'x' EQUAL'=' ERRORTOKEN:13");
  EXPECT_EQ(tokens_of_text("'''abc\n\n"), "ERRORTOKEN:13");
  EXPECT_EQ(tokens_of_text("'abc\\"), "ERRORTOKEN:13");
  EXPECT_EQ(tokens_of_text("x \\ y\n"), "NAME'x' ERRORTOKEN:13");
  EXPECT_EQ(tokens_of_text("x \\"), "NAME'x' ERRORTOKEN:13");
  // NUL bytes are refused wherever they appear.
  EXPECT_EQ(tokens_of_text(std::string("x\0y\n", 4)), "NAME'x' ERRORTOKEN:13");
  // The lengths are passed explicitly because a std::string built from a plain literal would stop
  // at the first NUL.
  EXPECT_EQ(tokens_of_text(std::string("'a\0b'\n", 6)), "ERRORTOKEN:13");
  EXPECT_EQ(tokens_of_text(std::string("x # a\0b\n", 8)), "NAME'x' ERRORTOKEN:13");
  EXPECT_EQ(tokens_of_text(std::string("\0", 1)), "ERRORTOKEN:13");
  // The first line is delivered as usual; the error comes only when the scan reaches the line that
  // starts with NUL.
  EXPECT_EQ(tokens_of_stream(std::string("x\n\0\n", 4)), "NAME'x' NEWLINE ERRORTOKEN:13");
}

TEST(FrontendTokenizer, EndOfInputClosesLevels) {
  // With a final line end the levels close before the end marker.
  EXPECT_EQ(tokens_of_text("if a:\n if b:\n  c\n"),
            "NAME'if' NAME'a' COLON':' NEWLINE INDENT NAME'if' NAME'b' COLON':' NEWLINE INDENT "
            "NAME'c' NEWLINE DEDENT DEDENT ENDMARKER");
  // Without one, the end marker (which the parser reads as the line end)
  // comes first, then the levels close and the end marker repeats.
  const char* text = "if a:\n if b:\n  c";
  // Scanned by hand because tokens_of would stop at the first ENDMARKER and miss the DEDENT tokens
  // after it.
  Tokenizer* tok = tok_open_text(text, std::strlen(text));
  std::string all;
  const char *s, *e;
  // Fifteen scans cover eleven tokens up to the last name, the first end marker, two DEDENT tokens
  // and the repeated end marker.
  for (int i = 0; i < 15; ++i) all += std::string(token_names[tok_scan(tok, &s, &e)]) + " ";
  EXPECT_EQ(all,
            "NAME NAME COLON NEWLINE INDENT NAME NAME COLON NEWLINE INDENT NAME ENDMARKER DEDENT "
            "DEDENT ENDMARKER ");
  tok_close(tok);
}

TEST(FrontendTokenizer, InteractiveEmptyLineEndsCompound) {
  testing::internal::CaptureStderr();
  // The empty third line yields DEDENT and then a NEWLINE of its own, where text mode would skip
  // an empty line without a token.
  EXPECT_EQ(tokens_of_stream("if x:\n  y\n\n", ">>> ", "... "),
            "NAME'if' NAME'x' COLON':' NEWLINE INDENT NAME'y' NEWLINE DEDENT NEWLINE ENDMARKER");
  // Three lines and the read that finds the end of input make four prompts: the first one, then
  // the continuation prompt three times.
  std::string err = testing::internal::GetCapturedStderr();
  // One prompt per line read, then the end-of-input line feed.
  EXPECT_EQ(err, ">>> ... ... ... \n");

  testing::internal::CaptureStderr();
  EXPECT_EQ(tokens_of_stream("\n", ">>> ", "... "), "NEWLINE ENDMARKER");
  testing::internal::GetCapturedStderr();
  // A blank line that is not empty stays blank.
  testing::internal::CaptureStderr();
  // The two spaces make the difference: this line gives no NEWLINE token, while the empty line
  // above does.
  EXPECT_EQ(tokens_of_stream("  \n", ">>> ", "... "), "ENDMARKER");
  testing::internal::GetCapturedStderr();
  // A leading NUL is not end of input.
  testing::internal::CaptureStderr();
  // The explicit length of 2 keeps the NUL in the input. The line has to be recognised by its
  // length, as its text looks empty to C string functions.
  EXPECT_EQ(tokens_of_stream(std::string("\0\n", 2), ">>> ", "... "), "ERRORTOKEN:13");
  testing::internal::GetCapturedStderr();
}

// One token of more than a million characters has to come through whole in both modes, so line and
// token handling must not depend on a fixed buffer size.
TEST(FrontendTokenizer, LongLinesAndDeepBrackets) {
  std::string str = "'" + std::string(1 << 20, 'a') + "'";
  std::string line = "x = " + str + "\n";
  std::string expect = "NAME'x' EQUAL'=' STRING'" + str + "' NEWLINE ENDMARKER";
  EXPECT_EQ(tokens_of_text(line), expect);
  EXPECT_EQ(tokens_of_stream(line), expect);
  std::string spaces = std::string(1 << 20, ' ') + "x\n";
  // Over a million columns still count as a single level, because the indentation limit applies to
  // nested levels and not to width.
  EXPECT_EQ(tokens_of_stream(spaces), "INDENT NAME'x' NEWLINE DEDENT ENDMARKER");

  std::string deep(10000, '(');
  Tokenizer* tok = tok_open_text(deep.data(), deep.size());
  const char *a, *b;
  // ASSERT ends the test at the first wrong token instead of reporting up to 10000 failures.
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(tok_scan(tok, &a, &b), LPAR);
  EXPECT_EQ(tok->level, 10000);
  // Brackets still open at the end of input are no error for the tokenizer; it reports the end
  // marker and leaves the imbalance to its caller.
  EXPECT_EQ(tok_scan(tok, &a, &b), ENDMARKER);
  tok_close(tok);
}

// Characters and pairs without a token of their own map to OP. For '!' that means OP alone but
// NOTEQUAL together with '=', the same token as for "<>".
TEST(FrontendTokenizer, OperatorTables) {
  EXPECT_EQ(token_for_char('('), LPAR);
  EXPECT_EQ(token_for_char('`'), BACKQUOTE);
  EXPECT_EQ(token_for_char('!'), OP);
  EXPECT_EQ(token_for_char('$'), OP);
  EXPECT_EQ(token_for_pair('<', '>'), NOTEQUAL);
  EXPECT_EQ(token_for_pair('!', '='), NOTEQUAL);
  EXPECT_EQ(token_for_pair('*', '*'), DOUBLESTAR);
  EXPECT_EQ(token_for_pair('=', '<'), OP);
  EXPECT_EQ(token_for_pair('-', '='), OP);
  EXPECT_STREQ(token_names[ENDMARKER], "ENDMARKER");
  EXPECT_STREQ(token_names[OP], "OP");
  // The table's name has angle brackets, unlike the plain ERRORTOKEN that the test helper writes
  // into its token strings.
  EXPECT_STREQ(token_names[ERRORTOKEN], "<ERRORTOKEN>");
  EXPECT_STREQ(token_names[N_TOKENS], "<N_TOKENS>");
}

TEST(FrontendTokenizer, LineNumbers) {
  const char* text = "a\n\n'''x\ny'''\nb\n";
  Tokenizer* tok = tok_open_text(text, std::strlen(text));
  const char *s, *e;
  EXPECT_EQ(tok_scan(tok, &s, &e), NAME);
  EXPECT_EQ(tok->lineno, 1);
  EXPECT_EQ(tok_scan(tok, &s, &e), NEWLINE);
  EXPECT_EQ(tok_scan(tok, &s, &e), STRING);
  EXPECT_EQ(tok->lineno, 4);
  EXPECT_EQ(std::string(s, e), "'''x\ny'''");
  EXPECT_EQ(tok_scan(tok, &s, &e), NEWLINE);
  EXPECT_EQ(tok_scan(tok, &s, &e), NAME);
  EXPECT_EQ(tok->lineno, 5);
  tok_close(tok);
}

// Reads four times from one stream: a plain line, a line that starts with NUL, a last line without
// a line end, and the end of input. Each returned buffer belongs to the caller and is released
// with mem_free.
TEST(FrontendTokenizer, PromptReadLine) {
  const char data[] = "abc\n\0x\nlast";
  // sizeof less one leaves out the literal's own terminator but keeps the NUL inside it, which
  // strlen would have stopped at.
  FILE* fp = fmemopen(const_cast<char*>(data), sizeof data - 1, "r");
  size_t len = 0;
  int st = 0;
  testing::internal::CaptureStderr();
  char* l = stream_read_line(fp, "? ", &len, &st);
  EXPECT_EQ(std::string(l, len), "abc\n");
  EXPECT_EQ(st, PARSE_OK);
  mem_free(l);
  l = stream_read_line(fp, nullptr, &len, &st);
  // Only len shows that this line has three bytes; read as a C string it would be empty.
  EXPECT_EQ(std::string(l, len), std::string("\0x\n", 3));
  mem_free(l);
  l = stream_read_line(fp, nullptr, &len, &st);
  EXPECT_EQ(std::string(l, len), "last");
  mem_free(l);
  l = stream_read_line(fp, nullptr, &len, &st);
  // End of input is a length of 0 with PARSE_EOF and an empty string, not a null pointer, so the
  // buffer is released like the others.
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(st, PARSE_EOF);
  EXPECT_STREQ(l, "");
  mem_free(l);
  // Only the first call passed a prompt. The later calls, including the one at end of input, must
  // write nothing.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "? ");
  std::fclose(fp);
}

}  // namespace
}  // namespace quelm
