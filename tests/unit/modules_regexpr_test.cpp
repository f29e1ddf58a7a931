// Tests of the regular-expression engine: compile errors, the syntax flags,
// matching and searching on fixed cases, the bounded failure stack, and two
// randomised runs with a fixed seed: one checks match lengths against a
// small reference backtracker for a subset of the syntax, the other feeds
// arbitrary bytes as patterns and subjects under every syntax word and only
// checks that results stay in range (run it under the sanitizers too).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "modules/regexpr/regexpr.h"

namespace quelm {
namespace {

/// A compiled pattern with its own map, released on destruction.
struct Compiled {
  // buf points to the map beside it, so the object has to stay where it was built; the tests hold
  // it as a local and do not copy it.
  PatternBuffer buf;
  unsigned char map[256];
  const char* error = nullptr;
  // Compiles under the syntax word in force at this moment, so a SyntaxScope has to come first.
  // error stays null on success and must be checked before matching. The translate table is kept
  // by pointer and has to outlive the object. The explicit length lets a pattern contain NUL
  // bytes.
  explicit Compiled(const std::string& pattern, const unsigned char* translate = nullptr,
                    bool with_map = true) {
    buf.fastmap = with_map ? map : nullptr;
    buf.translate = translate;
    error = regexpr_compile(pattern.data(), static_cast<int>(pattern.size()), &buf);
  }
  ~Compiled() { regexpr_free(&buf); }
  // Passes the subject as the first of the two text pieces with an empty second one, and its full
  // length as the stop position. The result is the length matched from pos, or a negative value.
  int match(const std::string& s, int pos = 0, RegexRegisters* regs = nullptr) {
    int n = static_cast<int>(s.size());
    return regexpr_match(&buf, s.data(), n, "", 0, pos, regs, n);
  }
  // The range n - pos makes the end of the text a possible start as well, which is how an empty
  // pattern can match an empty subject. The result is the start index, not a length.
  int search(const std::string& s, int pos = 0, RegexRegisters* regs = nullptr) {
    int n = static_cast<int>(s.size());
    return regexpr_search(&buf, s.data(), n, "", 0, pos, n - pos, regs, n);
  }
};

/// Sets a syntax word for the lifetime of the object.
struct SyntaxScope {
  int old;
  // The syntax word is shared by later compiles. Setting it returns the previous word, which the
  // destructor puts back, so nested scopes unwind in order.
  explicit SyntaxScope(int s) : old(regexpr_set_syntax(s)) {}
  ~SyntaxScope() { regexpr_set_syntax(old); }
};

// The message is used after the compiled pattern has been freed, so it must not live in the
// pattern's buffer.
const char* compile_error(const std::string& p, int syntax = 0) {
  SyntaxScope s(syntax);
  Compiled c(p);
  return c.error;
}

// Returns the length of a match starting at index 0. -99 lies outside the engine's own results, so
// a pattern that failed to compile cannot pass for a mismatch or an overflow.
int match(const std::string& p, const std::string& s, int syntax = 0) {
  SyntaxScope sc(syntax);
  Compiled c(p);
  EXPECT_EQ(c.error, nullptr) << p;
  return c.error ? -99 : c.match(s);
}

int search(const std::string& p, const std::string& s, int syntax = 0) {
  SyntaxScope sc(syntax);
  Compiled c(p);
  EXPECT_EQ(c.error, nullptr) << p;
  return c.error ? -99 : c.search(s);
}

TEST(RegexprTest, CompileErrors) {
  struct {
    const char* pattern;
    int syntax;
    const char* error;
  } cases[] = {
      {"\\0", 0, "Bad match register number"},
      {"\\(a", 0, "Badly placed parenthesis"},
      {"a\\)", 0, "Badly placed parenthesis"},
      {"a)", SYNTAX_PLAIN_PARENS, "Badly placed parenthesis"},
      {"a\\", 0, "Regular expression ends prematurely"},
      {"[abc", 0, "Regular expression ends prematurely"},
      {"[", 0, "Regular expression ends prematurely"},
      {"*a", SYNTAX_STRICT_OPERATORS, "Badly placed special character"},
      {"a^", SYNTAX_STRICT_OPERATORS, "Badly placed special character"},
      {"a$b", SYNTAX_STRICT_OPERATORS, "Badly placed special character"},
      {"\\(+a\\)", SYNTAX_STRICT_OPERATORS, "Badly placed special character"},
      {"\\xg0", SYNTAX_ANSI_ESCAPES, "Bad hexadecimal number"},
      {"\\x4", SYNTAX_ANSI_ESCAPES, "Regular expression ends prematurely"},
      {"\\v1", SYNTAX_ANSI_ESCAPES, "Regular expression ends prematurely"},
      {"\\v00", SYNTAX_ANSI_ESCAPES, "Bad match register number"},
      {"\\v1x", SYNTAX_ANSI_ESCAPES, "Bad match register number"},
      {"[\\x", SYNTAX_ANSI_ESCAPES, "Regular expression ends prematurely"},
  };
  for (auto& c : cases) {
    const char* e = compile_error(c.pattern, c.syntax);
    ASSERT_NE(e, nullptr) << c.pattern;
    EXPECT_STREQ(e, c.error) << c.pattern;
  }
  // Without the strict flag, a misplaced operator is an ordinary character and no error.
  EXPECT_EQ(compile_error("*a"), nullptr);
  EXPECT_EQ(compile_error("a$b"), nullptr);
  EXPECT_EQ(compile_error("\\v12", SYNTAX_ANSI_ESCAPES), nullptr);
}

TEST(RegexprTest, TooComplex) {
  std::string deep;
  for (int i = 0; i < 99; ++i) deep += "\\(";
  deep += "a";
  for (int i = 0; i < 99; ++i) deep += "\\)";
  EXPECT_EQ(compile_error(deep), nullptr);
  // deep already nests 99 groups, so this wrapper makes the hundredth level, the first one
  // refused.
  EXPECT_STREQ(compile_error("\\(" + deep + "\\)"), "Regular expression too complex");

  std::string alts;
  for (int i = 0; i < 100; ++i) alts += "a\\|";
  EXPECT_EQ(compile_error(alts + "b"), nullptr);
  // 100 bars compile in the line above; this pattern holds 101.
  EXPECT_STREQ(compile_error(alts + "b\\|c"), "Regular expression too complex");

  // A loop over more code than a 16-bit displacement spans.
  std::string big = "\\(" + std::string(40000, 'a') + "\\)*";
  // Each literal takes two bytes of code, so the loop would have to jump back over some 80000
  // bytes, while a signed 16-bit displacement reaches 32768.
  EXPECT_STREQ(compile_error(big), "Regular expression too complex");
  // Straight code needs no jump, so a far longer pattern compiles: the limit is on the distance
  // and not on the size.
  EXPECT_EQ(compile_error(std::string(100000, 'a')), nullptr);
}

TEST(RegexprTest, InitialSyntax) {
  EXPECT_EQ(match("\\(a\\)\\|b", "b"), 1);
  EXPECT_EQ(match("(a)", "(a)"), 3);
  EXPECT_EQ(match("a|b", "a|b"), 3);
  EXPECT_EQ(match("a+", "aaa"), 3);
  EXPECT_EQ(match("a?b", "b"), 1);
  // The empty match at index 0 wins over the longer run at index 1, because the search takes the
  // first start that matches at all.
  EXPECT_EQ(search("a*", "xaaa"), 0);
  EXPECT_EQ(match("a*", "xaaa"), 0);
  EXPECT_EQ(search("a+", "xaaa"), 1);
  RegexRegisters regs;
  SyntaxScope s(0);
  Compiled c("a+");
  EXPECT_EQ(c.search("xaaa", 0, &regs), 1);
  EXPECT_EQ(regs.start[0], 1);
  EXPECT_EQ(regs.end[0], 4);
}

TEST(RegexprTest, SyntaxFlags) {
  EXPECT_EQ(match("(a)|b", "b", SYNTAX_PLAIN_PARENS | SYNTAX_PLAIN_BAR), 1);
  EXPECT_EQ(match("\\(a\\)", "(a)", SYNTAX_PLAIN_PARENS), 3);
  EXPECT_EQ(match("a\\|b", "a|b", SYNTAX_PLAIN_BAR), 3);
  EXPECT_EQ(match("a+", "a+", SYNTAX_ESCAPED_PLUS_QUESTION), 2);
  EXPECT_EQ(match("a\\+", "aaa", SYNTAX_ESCAPED_PLUS_QUESTION), 3);
  EXPECT_EQ(match("ab\\?", "a", SYNTAX_ESCAPED_PLUS_QUESTION), 1);
  // The newline separates two alternatives here, so b alone matches at index 1; without the flag,
  // below, it is a literal newline.
  EXPECT_EQ(search("a\nb", "xb", SYNTAX_NEWLINE_IS_BAR), 1);
  EXPECT_EQ(search("a\nb", "xb"), -1);
  // ^ binds tighter than alternation by default: (^a)|(b).
  EXPECT_EQ(search("^a\\|b", "xb"), 1);
  // With the tight bar: ^(a|b).
  EXPECT_EQ(search("^a\\|b", "xb", SYNTAX_TIGHT_BAR), -1);
  EXPECT_EQ(search("^a\\|b", "b", SYNTAX_TIGHT_BAR), 0);
  // Four escapes match four characters: \x41 is A, and \V is the vertical tab because \v
  // introduces a register number.
  EXPECT_EQ(match("\\n\\t\\x41\\V", "\n\tA\v", SYNTAX_ANSI_ESCAPES), 4);
  EXPECT_EQ(match("[\\n\\x41]*", "\nAA\n", SYNTAX_ANSI_ESCAPES), 4);
  EXPECT_EQ(match("\\n", "n"), 1);
  // \v10 acts as a reference to group 1: the group takes the first a and the reference the second.
  EXPECT_EQ(match("\\(a\\)\\v10", "aa", SYNTAX_ANSI_ESCAPES), 2);
  // With word operators off, \w and \b are the plain letters w and b.
  EXPECT_EQ(match("\\w\\b", "wb", SYNTAX_NO_WORD_OPERATORS), 2);
  EXPECT_EQ(match("\\w\\W", "a-"), 2);
  EXPECT_EQ(match("\\w", "_"), -1);
  EXPECT_EQ(match("*a", "*a"), 2);
  EXPECT_EQ(match("a**", "aaa"), 3);
}

TEST(RegexprTest, AnchorsAndWords) {
  // A $ in the middle of a pattern is a literal character.
  EXPECT_EQ(search("a$b", "a$b"), 0);
  // The a at index 0 is followed by b, so the first one at a line end is at index 3.
  EXPECT_EQ(search("a$", "ab\na"), 3);
  EXPECT_EQ(search("a$", "a\nb"), 0);
  EXPECT_EQ(search("b$", "ab\na"), 1);
  EXPECT_EQ(search("a$\\|x", "xa"), 0);
  EXPECT_EQ(search("^b", "a\nb"), 2);
  EXPECT_EQ(search("\\`b", "a\nb"), -1);
  // \' holds at the end of the whole text and not before a newline, so the b at index 0 is passed
  // over.
  EXPECT_EQ(search("b\\'", "b\nb"), 2);
  EXPECT_EQ(search("\\<b", "ab b"), 3);
  EXPECT_EQ(search("a\\>", "aa a"), 1);
  EXPECT_EQ(search("\\bb", "ab b"), 3);
  // \B is the reverse of \b: the b inside the word ab qualifies, at index 1.
  EXPECT_EQ(search("\\Bb", "ab b"), 1);
  EXPECT_EQ(search("", ""), 0);
  EXPECT_EQ(search("x", ""), -1);
}

TEST(RegexprTest, SetsAndGroups) {
  // A ] right after the opening bracket is a member of the set, not its end; a trailing - in the
  // next case is likewise literal.
  EXPECT_EQ(search("[]a]", "xx]"), 2);
  EXPECT_EQ(search("[a-]", "x-"), 1);
  EXPECT_EQ(search("[^a]", "a\n"), 1);
  // A reversed range compiles but has no members.
  EXPECT_EQ(search("[z-a]", "az"), -1);
  EXPECT_EQ(match("[a-c]*", "abcd"), 3);
  EXPECT_EQ(match("[^]a]", "]"), -1);
  EXPECT_EQ(match("\\(a*\\)b\\1", "aabaa"), 5);
  // After b the reference needs the same aa again and finds a single a; a shorter group would
  // leave an a in front of b.
  EXPECT_EQ(match("\\(a*\\)b\\1", "aaba"), -1);
  EXPECT_EQ(match("\\(a\\)\\|b\\1", "b"), -1);  // the group never matched
  RegexRegisters regs;
  SyntaxScope s(0);
  Compiled c("\\(ab\\)*c");
  EXPECT_EQ(c.match("ababc", 0, &regs), 5);
  // A repeated group keeps its last round: the second ab spans 2 to 4. Group 2 is not in the
  // pattern and reads -1.
  EXPECT_EQ(regs.start[1], 2);
  EXPECT_EQ(regs.end[1], 4);
  EXPECT_EQ(regs.start[2], -1);
}

TEST(RegexprTest, Translate) {
  unsigned char fold[256];
  for (int c = 0; c < 256; ++c)
    fold[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  SyntaxScope s(0);
  Compiled c("a[B-C]\\(x\\)\\1", fold);
  EXPECT_EQ(c.error, nullptr);
  // Folding applies to pattern and subject alike: b falls in the set written as B-C, and the back
  // reference accepts x after X.
  EXPECT_EQ(c.match("AbXx"), 4);
  // The search uses the first-character map, which therefore has to admit the untranslated A as
  // well.
  EXPECT_EQ(c.search("zzACxX"), 2);
}

TEST(RegexprTest, FailureStackBound) {
  std::string run(5000, 'a');
  // The a after the star can begin where the loop goes on, so each step leaves a point to return
  // to. 5000 of them exceed the bound, while the 3000 below fit.
  EXPECT_EQ(match("a*a", run), REGEXPR_STACK_OVERFLOW);
  // No a can begin the rest of this pattern, so the same long run matches without overflowing.
  EXPECT_EQ(match("a*b", run + "b"), 5001);
  EXPECT_EQ(match("a*b", run), -1);
  EXPECT_EQ(match("a*a", std::string(3000, 'a')), 3000);
  // Loops over empty-matching items end.
  EXPECT_EQ(match("\\(a*\\)*b", "aab"), 3);
  EXPECT_EQ(match("\\(a\\|\\)*", "aaa"), 3);
  EXPECT_EQ(match("\\(\\)*x", "x"), 1);
  // Exponential backtracking stays bounded by the failure stack in depth,
  // and in time by the backtracking budget.
  EXPECT_EQ(match("\\(a\\|aa\\)*c", std::string(22, 'a')), -1);
  // Nested stars split the run in exponentially many ways. Exhausting the backtracking budget
  // reports the same code as a full stack.
  EXPECT_EQ(search("\\(a*\\)*b", std::string(30, 'a')), REGEXPR_STACK_OVERFLOW);
  EXPECT_EQ(match("\\(\\(a*\\)*\\)*b", std::string(40, 'a')), REGEXPR_STACK_OVERFLOW);
  // With a final b the first greedy attempt succeeds, so the budget is not used up.
  EXPECT_EQ(search("\\(a*\\)*b", std::string(30, 'a') + "b"), 0);
}

TEST(RegexprTest, SearchRanges) {
  SyntaxScope s(0);
  Compiled c("ab");
  std::string t = "abxxab";
  int n = static_cast<int>(t.size());
  // A negative range walks backward: index 5 is too near the end for ab, then index 4 matches.
  EXPECT_EQ(regexpr_search(&c.buf, t.data(), n, "", 0, 5, -5, nullptr, n), 4);
  EXPECT_EQ(regexpr_search(&c.buf, t.data(), n, "", 0, 3, -3, nullptr, n), 0);
  // Starts 1 to 3 are tried, which stops just short of the match at 4; the next call's oversized
  // range is cut to the text.
  EXPECT_EQ(regexpr_search(&c.buf, t.data(), n, "", 0, 1, 2, nullptr, n), -1);
  EXPECT_EQ(regexpr_search(&c.buf, t.data(), n, "", 0, 1, 1000, nullptr, n), 4);
  // Index 7 is past the end of the six-byte text, so nothing is tried.
  EXPECT_EQ(regexpr_search(&c.buf, t.data(), n, "", 0, 7, 0, nullptr, n), -1);
  // Two pieces are one text.
  EXPECT_EQ(regexpr_search(&c.buf, "xa", 2, "bx", 2, 0, 4, nullptr, 4), 1);
  // The stop position bounds what is consumed.
  EXPECT_EQ(regexpr_match(&c.buf, t.data(), n, "", 0, 0, nullptr, 1), -1);
  Compiled anchored("\\`a");
  // The a at index 1 does not count, since \` refers to the start of the text and not of the
  // search.
  EXPECT_EQ(anchored.search("ba", 1), -1);
  EXPECT_EQ(anchored.search("ab", 0), 0);
}

// ---------------------------------------------------------------------------
// Reference backtracker for the subset: a b . [ab] [^a] * + ? \( \) \|

struct Node {
  // CHAR uses c, SET uses set, and the other kinds except ANY use kids; STAR, PLUS and OPT have
  // exactly one kid.
  enum Kind { CHAR, ANY, SET, CAT, ALT, STAR, PLUS, OPT } kind;
  char c = 0;
  bool set[256] = {};
  std::vector<std::unique_ptr<Node>> kids;
};

// A recursive-descent parser over ready-made tokens: alt splits at bars, cat collects a sequence,
// and cat calls alt again for a group. It keeps a reference to the token list, which must outlive
// it.
class RefParser {
 public:
  explicit RefParser(const std::vector<std::string>& toks) : t_(toks) {}
  std::unique_ptr<Node> parse(bool* ok) {
    // Success also requires that every token was used: a stray closing parenthesis ends the
    // top-level sequence early and leaves tokens over.
    auto n = alt();
    *ok = ok_ && i_ == t_.size();
    return n;
  }

 private:
  const std::vector<std::string>& t_;
  size_t i_ = 0;
  bool ok_ = true;
  std::string peek() const { return i_ < t_.size() ? t_[i_] : ""; }
  std::unique_ptr<Node> alt() {
    auto n = std::make_unique<Node>();
    n->kind = Node::ALT;
    n->kids.push_back(cat());
    while (peek() == "\\|") {
      ++i_;
      n->kids.push_back(cat());
    }
    return n;
  }
  std::unique_ptr<Node> cat() {
    auto n = std::make_unique<Node>();
    n->kind = Node::CAT;
    // True until the sequence has its first item. An operator met in that state is a literal, as
    // in the engine, so "*+" is a literal star repeated. Each alternative and each group starts a
    // new sequence and so a new context.
    bool context = true;
    for (;;) {
      std::string k = peek();
      if (k.empty() || k == "\\|" || k == "\\)") break;
      ++i_;
      if (k == "*" || k == "+" || k == "?") {
        if (context) {
          auto ch = std::make_unique<Node>();
          ch->kind = Node::CHAR;
          ch->c = k[0];
          n->kids.push_back(std::move(ch));
        } else {
          auto w = std::make_unique<Node>();
          w->kind = k == "*" ? Node::STAR : k == "+" ? Node::PLUS : Node::OPT;
          // The operator takes the last item alone: that item moves into the wrapper, which then
          // fills its slot. A second operator wraps the wrapper, so a** nests two stars.
          w->kids.push_back(std::move(n->kids.back()));
          n->kids.back() = std::move(w);
        }
      } else if (k == "\\(") {
        n->kids.push_back(alt());
        if (peek() != "\\)") ok_ = false;
        ++i_;
      } else {
        auto a = std::make_unique<Node>();
        if (k == ".") {
          a->kind = Node::ANY;
        } else if (k[0] == '[') {
          a->kind = Node::SET;
          bool neg = k[1] == '^';
          // The bound j + 1 leaves out the closing bracket. A negated set is filled first and then
          // inverted as a whole, which makes newline a member of [^a].
          for (size_t j = neg ? 2 : 1; j + 1 < k.size(); ++j) a->set[(unsigned char)k[j]] = true;
          if (neg)
            for (bool& b : a->set) b = !b;
        } else {
          a->kind = Node::CHAR;
          a->c = k[0];
        }
        n->kids.push_back(std::move(a));
      }
      context = false;
    }
    return n;
  }
};

using Cont = std::function<bool(int)>;

// Matches n at pos and passes the position after it to k, which stands for the rest of the
// pattern. A false result from k makes the node try its next choice, so backtracking is simply
// returning from the calls.
bool ref_match(const Node* n, const std::string& s, int pos, const Cont& k);

// Item i gets a continuation that matches item i + 1, so a late failure reopens the choices of
// earlier items.
bool ref_cat(const Node* n, size_t i, const std::string& s, int pos, const Cont& k) {
  if (i == n->kids.size()) return k(pos);
  return ref_match(n->kids[i].get(), s, pos, [&](int q) { return ref_cat(n, i + 1, s, q, k); });
}

// Tries another round before giving up, which makes the star greedy. A round that consumed nothing
// is rejected by q != pos; without that test a body that can be empty would recurse forever.
bool ref_star(const Node* body, const std::string& s, int pos, const Cont& k) {
  if (ref_match(body, s, pos, [&](int q) { return q != pos && ref_star(body, s, q, k); }))
    return true;
  return k(pos);
}

bool ref_match(const Node* n, const std::string& s, int pos, const Cont& k) {
  int len = static_cast<int>(s.size());
  switch (n->kind) {
    case Node::CHAR:
      return pos < len && s[pos] == n->c && k(pos + 1);
    case Node::ANY:
      return pos < len && s[pos] != '\n' && k(pos + 1);
    case Node::SET:
      return pos < len && n->set[(unsigned char)s[pos]] && k(pos + 1);
    case Node::CAT:
      return ref_cat(n, 0, s, pos, k);
    case Node::ALT:
      // Alternatives are tried left to right, and the first that lets the rest succeed wins, even
      // if a later one would match more.
      for (auto& a : n->kids)
        if (ref_match(a.get(), s, pos, k)) return true;
      return false;
    case Node::STAR:
      return ref_star(n->kids[0].get(), s, pos, k);
    case Node::PLUS:
      // One required round, which may be empty, followed by a star over the same body.
      return ref_match(n->kids[0].get(), s, pos,
                       [&](int q) { return ref_star(n->kids[0].get(), s, q, k); });
    case Node::OPT:
      return ref_match(n->kids[0].get(), s, pos, k) || k(pos);
  }
  return false;
}

// The final continuation accepts the first position it is given, so the length is that of the
// preferred match and not of the longest.
int ref_length(const Node* n, const std::string& s, int pos) {
  int end = -1;
  if (ref_match(n, s, pos, [&](int q) {
        end = q;
        return true;
      }))
    return end - pos;
  return -1;
}

TEST(RegexprTest, AgreesWithReference) {
  std::mt19937 rng(12345);
  const char* atoms[] = {"a", "b", ".", "[ab]", "[^a]", "*", "+", "?", "\\|"};
  SyntaxScope scope(0);
  int compared = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    std::vector<std::string> toks;
    int depth = 0;
    int ntok = 1 + rng() % 10;
    for (int j = 0; j < ntok; ++j) {
      int r = rng() % 12;
      // Values 0 to 8 pick an atom, 9 and 10 open a group, and 11 closes one, or opens one if none
      // is open. With the groups closed after the loop, each pattern is balanced and must parse.
      if (r < 9) {
        toks.push_back(atoms[r]);
      } else if (r < 11 || depth == 0) {
        toks.push_back("\\(");
        ++depth;
      } else {
        toks.push_back("\\)");
        --depth;
      }
    }
    while (depth-- > 0) toks.push_back("\\)");
    std::string pattern;
    for (auto& t : toks) pattern += t;
    bool ok;
    RefParser parser(toks);
    auto tree = parser.parse(&ok);
    ASSERT_TRUE(ok) << pattern;
    Compiled c(pattern);
    ASSERT_EQ(c.error, nullptr) << pattern;
    for (int k = 0; k < 4; ++k) {
      std::string s;
      int slen = rng() % 8;
      for (int j = 0; j < slen; ++j) s += "ab\n"[rng() % 3];
      int pos = slen ? rng() % (slen + 1) : 0;
      int got = c.match(s, pos);
      // The reference has no stack bound, so an overflow has nothing to be compared with.
      if (got == REGEXPR_STACK_OVERFLOW) continue;
      int want = ref_length(tree.get(), s, pos);
      ASSERT_EQ(got, want) << "pattern '" << pattern << "' subject '" << s << "' at " << pos;
      // The expected search result is found by trying each start from pos to the end of the text,
      // the end included.
      int first = -1;
      for (int p = pos; p <= slen && first < 0; ++p)
        if (ref_length(tree.get(), s, p) >= 0) first = p;
      ASSERT_EQ(c.search(s, pos), first) << "search '" << pattern << "' in '" << s << "'";
      ++compared;
    }
  }
  // At most 20000 * 4 = 80000 comparisons are possible; this floor ensures that skipped overflows
  // do not hollow out the test.
  EXPECT_GT(compared, 50000);
}

TEST(RegexprTest, RandomBytesNeverBreakTheEngine) {
  std::mt19937 rng(777);
  const char alphabet[] = "ab\\()|*+?[]^$.-\n0129vxXwW<>`'bBnt^fF";
  unsigned char table[256];
  for (int c = 0; c < 256; ++c) table[c] = static_cast<unsigned char>(c);
  for (int iter = 0; iter < 30000; ++iter) {
    SyntaxScope scope(static_cast<int>(rng() % 256));
    std::string pattern;
    int plen = rng() % 16;
    for (int j = 0; j < plen; ++j) {
      // About one byte in ten is arbitrary, NUL included; the rest come from the alphabet without
      // its terminator, so that many patterns contain real operators.
      if (rng() % 10 == 0)
        pattern += static_cast<char>(rng() % 256);
      else
        pattern += alphabet[rng() % (sizeof alphabet - 1)];
    }
    bool use_table = rng() % 4 == 0;
    // About a quarter of the entries are redrawn at random. The table has to be filled before
    // compiling and left alone until this iteration's pattern is released, as the buffer points to
    // it.
    if (use_table)
      for (int c = 0; c < 256; ++c)
        table[c] = static_cast<unsigned char>(rng() % 4 ? c : rng() % 256);
    Compiled c(pattern, use_table ? table : nullptr, rng() % 2 == 0);
    if (c.error) continue;
    for (int k = 0; k < 3; ++k) {
      std::string s;
      int slen = rng() % 40;
      for (int j = 0; j < slen; ++j) s += "ab\n-_ ("[rng() % 7];
      RegexRegisters regs;
      int pos = rng() % (slen + 1);
      int m = c.match(s, pos, &regs);
      // -1 is no match and -2 the lowest failure code; a success cannot be longer than the text
      // after pos.
      ASSERT_GE(m, -2);
      ASSERT_LE(m, slen - pos);
      if (m >= 0) {
        // After a match each register start is at least -1, the unset value, and no end lies
        // beyond the text.
        for (int r = 0; r < REGEXPR_REGISTERS; ++r) {
          ASSERT_GE(regs.start[r], -1);
          ASSERT_LE(regs.end[r], slen);
        }
      }
      int f = c.search(s, pos, &regs);
      ASSERT_GE(f, -2);
      ASSERT_LE(f, slen);
      int n = static_cast<int>(s.size());
      // The same pattern is also searched backward, from the end of the text down to index 0.
      int b = regexpr_search(&c.buf, s.data(), n, "", 0, n, -n, nullptr, n);
      ASSERT_GE(b, -2);
      ASSERT_LE(b, slen);
    }
  }
}

}  // namespace
}  // namespace quelm
