// Tests of the regular-expression engine's documented internals: the byte
// code the compiler produces for each construct (before any star_jump is
// rewritten), the first-character map with `can_be_empty` and `anchor`,
// backward and bounded searches with the map and the anchors, texts given
// in two pieces, and allocation failures while compiling and matching.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/memory.h"
#include "modules/regexpr/regexpr.h"

namespace quelm {
namespace {

struct Scope {
  int old;
  explicit Scope(int s) : old(regexpr_set_syntax(s)) {}
  ~Scope() { regexpr_set_syntax(old); }
};

/// A pattern compiled with its own first-character map.
struct Prog {
  PatternBuffer buf;
  unsigned char map[256];
  const char* error;
  explicit Prog(const std::string& p, const unsigned char* tr = nullptr, bool with_map = true) {
    buf.fastmap = with_map ? map : nullptr;
    buf.translate = tr;
    error = regexpr_compile(p.data(), static_cast<int>(p.size()), &buf);
  }
  ~Prog() { regexpr_free(&buf); }
  std::vector<int> code() const { return std::vector<int>(buf.code, buf.code + buf.used); }
  int search(const std::string& s, int pos, int range) {
    int n = static_cast<int>(s.size());
    return regexpr_search(&buf, s.data(), n, "", 0, pos, range, nullptr, n);
  }
  std::string mapped() {
    regexpr_compile_fastmap(&buf);
    std::string out;
    for (int c = 0; c < 256; ++c)
      if (map[c]) out += static_cast<char>(c);
    return out;
  }
};

// Jump displacements are 16-bit little endian, counted from the end of the
// 3-byte instruction.
TEST(RegexprShapes, CompiledCode) {
  Scope s(0);
  struct Case {
    const char* pattern;
    std::vector<int> code;
  } cases[] = {
      {"a", {4, 'a', 0}},
      {".", {5, 0}},
      {"^a", {1, 4, 'a', 0}},
      {"a$", {4, 'a', 2, 0}},
      {"a*", {11, 5, 0, 4, 'a', 10, 0xf8, 0xff, 0}},
      {"a+", {13, 3, 0, 11, 5, 0, 4, 'a', 10, 0xf8, 0xff, 0}},
      {"a?", {11, 2, 0, 4, 'a', 0}},
      {"a\\|b", {11, 5, 0, 4, 'a', 9, 2, 0, 4, 'b', 0}},
      {"\\(a\\)", {6, 1, 4, 'a', 7, 1, 0}},
      {"\\(a\\)\\1", {6, 1, 4, 'a', 7, 1, 8, 1, 0}},
      {"\\`\\'\\<\\>\\b\\B", {14, 15, 16, 17, 18, 19, 0}},
      {"\\w\\W", {20, 1, 21, 1, 0}},
      {"\\(a\\)*", {11, 9, 0, 6, 1, 4, 'a', 7, 1, 10, 0xf4, 0xff, 0}},
      // Alternation binds loosest: ab|c is (ab)|(c).
      {"ab\\|c", {11, 7, 0, 4, 'a', 4, 'b', 9, 2, 0, 4, 'c', 0}},
      // An operator with nothing to repeat after ^ emits nothing.
      {"^*a", {1, 4, 'a', 0}},
  };
  for (const Case& c : cases) {
    Prog p(c.pattern);
    ASSERT_EQ(p.error, nullptr) << c.pattern;
    EXPECT_EQ(p.code(), c.code) << c.pattern;
    EXPECT_EQ(p.buf.used, static_cast<int64_t>(c.code.size())) << c.pattern;
  }
  Prog set("[a-c]");
  ASSERT_EQ(set.buf.used, 34);
  EXPECT_EQ(set.buf.code[0], 3);
  EXPECT_EQ(set.buf.code[1 + ('a' >> 3)], 0x0e);  // bits 1, 2, 3 of byte 12
  Prog neg("[^a]");
  EXPECT_EQ(neg.buf.code[1 + ('a' >> 3)], 0xfd);
  EXPECT_EQ(neg.buf.code[1 + ('\n' >> 3)], 0xff);  // newline is a member
}

TEST(RegexprShapes, TightBarShapes) {
  // With alternation binding tighter than ^ and $, ^a\|b$ is ^(a|b)$.
  Scope s(SYNTAX_TIGHT_BAR);
  Prog p("^a\\|b$");
  ASSERT_EQ(p.error, nullptr);
  std::vector<int> want = {1, 11, 5, 0, 4, 'a', 9, 2, 0, 4, 'b', 2, 0};
  EXPECT_EQ(p.code(), want);
}

TEST(RegexprShapes, UsesGroups) {
  Scope s(0);
  EXPECT_FALSE(Prog("a*b").buf.uses_groups);
  EXPECT_TRUE(Prog("\\(a\\)").buf.uses_groups);
  EXPECT_TRUE(Prog("\\1").buf.uses_groups);
}

TEST(RegexprShapes, FirstCharacterMap) {
  Scope s(0);
  struct Case {
    const char* pattern;
    const char* members;  // null: check only the flags
    int can_be_empty;
    int anchor;
  } cases[] = {
      {"a\\|b", "ab", 0, 0},
      {"a*", "a", 1, 0},
      {"a*b", "ab", 0, 0},
      {"a*$", "\na", 2, 0},
      {"$", "\n", 2, 0},
      {"^a", "a", 0, 1},
      {"\\`a", "a", 0, 2},
      {"\\(^a\\)", "a", 0, 0},
      {"\\(a\\)\\1", "a", 0, 0},
      {"x*\\1", "x", 1, 0},
      {"\\bq\\>", "q", 0, 0},
      {"\\'", "", 1, 0},
      {"[0-2]\\|.", nullptr, 0, 0},
      {"", "", 1, 0},
  };
  for (const Case& c : cases) {
    Prog p(c.pattern);
    ASSERT_EQ(p.error, nullptr) << c.pattern;
    std::string m = p.mapped();
    EXPECT_TRUE(p.buf.fastmap_ready) << c.pattern;
    if (c.members) {
      EXPECT_EQ(m, c.members) << c.pattern;
    }
    EXPECT_EQ(p.buf.can_be_empty, c.can_be_empty) << c.pattern;
    EXPECT_EQ(p.buf.anchor, c.anchor) << c.pattern;
  }
  Prog any(".");
  EXPECT_EQ(any.mapped().size(), 255u);
  EXPECT_EQ(any.map['\n'], 0);
  Prog w("\\w");
  EXPECT_EQ(w.mapped(), "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  Prog nw("\\W");
  EXPECT_EQ(nw.mapped().size(), 256u - 62u);
  EXPECT_EQ(nw.map['_'], 1);
  // Without a map the buffer is left alone.
  Prog none("a", nullptr, false);
  regexpr_compile_fastmap(&none.buf);
  EXPECT_FALSE(none.buf.fastmap_ready);
}

TEST(RegexprShapes, BackwardAndBoundedSearch) {
  Scope s(0);
  struct Case {
    const char* pattern;
    const char* text;
    int pos, range, want;
  } cases[] = {
      {"b", "abcabc", 5, -5, 4},
      {"b", "abcabc", 3, -3, 1},
      {"b", "abcabc", 0, 0, -1},
      {"b", "abcabc", 1, 0, 1},
      {"b", "abcabc", 2, 1, -1},
      {"^b", "a\nb\nb", 4, -4, 4},
      {"^b", "a\nb\nb", 3, -3, 2},
      {"^b", "ab\nb", 1, -1, -1},
      {"\\`a", "aaa", 0, 2, 0},
      // Anchored at the text start: a start other than 0 fails at once.
      {"\\`a", "aaa", 2, -2, -1},
      {"\\`a", "aaa", 2, 1, -1},
      {"x*$", "ab", 2, -2, 2},
      {"$", "a\nb", 1, -1, 1},
      {"$", "ab", 1, -1, -1},
      {"c\\|$", "ab", 0, 5, 2},
      {"a*", "bbb", 3, -3, 3},
      {"q", "abq", 3, -3, 2},
      {"q", "abq", 3, -1, 2},
      {"q", "abq", 3, 0, -1},
  };
  for (const Case& c : cases) {
    Prog p(c.pattern);
    ASSERT_EQ(p.error, nullptr) << c.pattern;
    EXPECT_EQ(p.search(c.text, c.pos, c.range), c.want)
        << c.pattern << " in '" << c.text << "' from " << c.pos << " range " << c.range;
  }
}

TEST(RegexprShapes, TwoPieces) {
  Scope s(0);
  Prog p("\\(b\\>\\)\\( \\)");
  RegexRegisters regs;
  // "ab" + " c": the word end sits at the joint of the pieces.
  EXPECT_EQ(regexpr_search(&p.buf, "ab", 2, " c", 2, 0, 4, &regs, 4), 1);
  EXPECT_EQ(regs.start[0], 1);
  EXPECT_EQ(regs.end[0], 3);
  EXPECT_EQ(regs.start[2], 2);
  Prog q("a\\'");
  EXPECT_EQ(regexpr_match(&q.buf, "", 0, "a", 1, 0, nullptr, 1), 1);
  EXPECT_EQ(regexpr_match(&q.buf, "a", 1, "b", 1, 0, nullptr, 1), -1);
  // Registers may be omitted.
  Prog g("\\(a\\)");
  EXPECT_EQ(regexpr_match(&g.buf, "a", 1, "", 0, 0, nullptr, 1), 1);
}

TEST(RegexprShapes, RegistersClearedOnFailure) {
  Scope s(0);
  Prog g("\\(a\\)b");
  RegexRegisters regs;
  EXPECT_EQ(regexpr_match(&g.buf, "ab", 2, "", 0, 0, &regs, 2), 2);
  EXPECT_EQ(regs.start[1], 0);
  EXPECT_EQ(regexpr_match(&g.buf, "ac", 2, "", 0, 0, &regs, 2), -1);
  EXPECT_EQ(regs.start[1], -1);
  EXPECT_EQ(regs.end[1], -1);
}

TEST(RegexprShapes, AllocationFailures) {
  Scope s(0);
  // Compiling: the first code block, then a block grown for a long pattern.
  for (int k = 1; k <= 2; ++k) {
    PatternBuffer buf;
    std::string pat(600, 'a');
    mem_fail_after(k);
    const char* err = regexpr_compile(pat.data(), static_cast<int>(pat.size()), &buf);
    mem_fail_after(0);
    EXPECT_STREQ(err, "Out of memory") << k;
    regexpr_free(&buf);
  }
  // Matching: moving the failure stack out of local storage fails, which
  // ends the match like an overflow.
  Prog p("a*a");
  ASSERT_EQ(p.error, nullptr);
  std::string run(1000, 'a');
  mem_fail_after(1);
  int r = regexpr_match(&p.buf, run.data(), 1000, "", 0, 0, nullptr, 1000);
  mem_fail_after(0);
  EXPECT_EQ(r, REGEXPR_STACK_OVERFLOW);
  EXPECT_EQ(regexpr_match(&p.buf, run.data(), 1000, "", 0, 0, nullptr, 1000), 1000);
}

}  // namespace
}  // namespace quelm
