// Malformed input must end in a clear status: random bytes, truncated
// programs, NUL bytes, deep nesting, and allocation failures at every
// point of a parse.  Run under the sanitizers as well.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "frontend/graminit.h"
#include "frontend_test_util.h"

namespace quelm {
namespace {

using fe_test::parse_text;
using fe_test::Parsed;

// Feeds broken, random and oversized text to the parser and checks that each parse ends in a
// listed status, with a tree present exactly when that status is PARSE_DONE. Text in memory goes
// through check_parse and text read from a FILE* through check_stream_parse, which hold these
// rules for the tests that use them. kProgram is the shared valid sample: the prefixes and splices
// are cut from it and the allocation sweep parses it whole, so it has to keep parsing without
// error.
const char kProgram[] =
    "# vi:set tabsize=4:\n"
    "import sys, os.path\n"
    "from string import *\n"
    "class Point(Base):\n"
    "\tdef __init__(self, x=0, y=0, *rest, **kw):\n"
    "\t\tself.x, self.y = x, y\n"
    "\t\tprint 'point', `x`, \"y\" 'z',\n"
    "\tdef norm(self): return (self.x ** 2 + self.y ** 2) ** .5\n"
    "def f((a, b), c=[1, 2L, 0x1f], d={'k': 3.5e-3j}):\n"
    "    global g\n"
    "    try:\n"
    "        exec 'x = 1' in {}, {}\n"
    "        del a[1:2, ::3, ...]\n"
    "    except (IOError, ValueError), e:\n"
    "        raise RuntimeError, 'bad', None\n"
    "    else:\n"
    "        pass\n"
    "    while a <> b and not c is not d or e not in f:\n"
    "        if a: break\n"
    "        elif b: continue\n"
    "        else: return lambda x, * * k: x | y ^ z & ~w << 1 >> 2\n"
    "    for i in range(10): s = '''many\n"
    "lines \\' \" '''\n"
    "    return f(a, b=c)[0].d % 7 / 2\n";

// PARSE_OK is not in the list, so a parse that returns without a final status fails the check.
bool valid_status(int e) {
  return e == PARSE_EOF || e == PARSE_INTERRUPTED || e == PARSE_BAD_TOKEN ||
         e == PARSE_SYNTAX_ERROR || e == PARSE_NO_MEMORY || e == PARSE_DONE;
}

// An ASSERT in a helper returns from the helper only, so the calling loop goes on to its next
// text. Parsed releases the tree and the error text on each way out.
void check_parse(const std::string& text, int start) {
  Parsed p;
  parse_text(p, text, start);
  ASSERT_TRUE(valid_status(p.detail.error)) << p.detail.error;
  ASSERT_EQ(p.tree != nullptr, p.detail.error == PARSE_DONE);
  if (!p.tree) {
    ASSERT_GE(p.detail.offset, 0);
    ASSERT_GE(p.detail.lineno, 0);
  }
}

void check_stream_parse(const std::string& text, int start, bool interactive) {
  // The cast is needed because fmemopen takes a non-const buffer; mode "r" keeps the stream from
  // writing to it.
  FILE* fp = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  // fmemopen may refuse an empty text, and the new temporary file then stands in as an empty
  // stream.
  if (!fp) fp = tmpfile();
  ParseErrorDetail d;
  Node* n = parse_stream_to_tree(fp, "f.qm", start, interactive ? ">>> " : nullptr,
                                 interactive ? "... " : nullptr, &d);
  ASSERT_TRUE(valid_status(d.error)) << d.error;
  ASSERT_EQ(n != nullptr, d.error == PARSE_DONE);
  node_free(n);
  mem_free(d.text);
  std::fclose(fp);
}

TEST(FrontendRobustness, ProgramParses) {
  Parsed p;
  parse_text(p, kProgram, file_input);
  EXPECT_EQ(p.detail.error, PARSE_DONE)
      << p.detail.lineno << ":" << p.detail.offset << " " << p.text();
}

TEST(FrontendRobustness, TruncatedPrograms) {
  testing::internal::CaptureStderr();
  std::string prog = kProgram;
  // The bound is inclusive, so both the empty text and the whole program are tried.
  for (size_t n = 0; n <= prog.size(); ++n) {
    std::string t = prog.substr(0, n);
    check_parse(t, file_input);
    check_parse(t, single_input);
    check_parse(t, eval_input);
    check_stream_parse(t, file_input, false);
  }
  testing::internal::GetCapturedStderr();
}

// A small fixed-seed generator so that runs are repeatable everywhere.
struct Lcg {
  uint64_t s;
  uint32_t next() {
    // Unsigned overflow wraps modulo 2^64, which is the modulus of this generator. Its low bits
    // repeat with short periods, so the shift keeps the top 31 bits and results run from 0 to 2^31
    // - 1.
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(s >> 33);
  }
};

TEST(FrontendRobustness, RandomBytes) {
  testing::internal::CaptureStderr();
  // The three loops share this generator, so adding or removing one draw changes all the texts
  // after it.
  Lcg rng{12345};
  for (int round = 0; round < 3000; ++round) {
    size_t len = rng.next() % 200;
    std::string t;
    for (size_t i = 0; i < len; ++i) t += static_cast<char>(rng.next() & 0xff);
    check_parse(t, file_input);
    check_parse(t, single_input);
    if (round % 10 == 0) check_stream_parse(t, single_input, true);
  }
  // Random mixtures of source characters reach deeper into the grammar.
  const char alphabet[] = " \t\n\\'\"#()[]{}:,;.+-*/%<>=!&|^~`0123456789abcdefxLje_\r\f";
  for (int round = 0; round < 5000; ++round) {
    size_t len = rng.next() % 120;
    std::string t;
    // sizeof counts the terminating NUL; subtracting one keeps NUL out of these texts.
    for (size_t i = 0; i < len; ++i) t += alphabet[rng.next() % (sizeof alphabet - 1)];
    check_parse(t, file_input);
    check_parse(t, eval_input);
    if (round % 10 == 0) check_stream_parse(t, file_input, false);
  }
  // Random splices of the sample program.
  std::string prog = kProgram;
  for (int round = 0; round < 2000; ++round) {
    std::string t = prog;
    for (int k = 0; k < 3; ++k) {
      // Both positions lie inside their strings, and substr stops at the end of prog, so one
      // splice adds 0 to 19 characters.
      size_t a = rng.next() % t.size(), b = rng.next() % prog.size();
      t.insert(a, prog.substr(b, rng.next() % 20));
    }
    check_parse(t, file_input);
  }
  testing::internal::GetCapturedStderr();
}

TEST(FrontendRobustness, HostileShapes) {
  testing::internal::CaptureStderr();
  check_parse(std::string(10000, '('), file_input);
  check_parse(std::string(10000, '['), eval_input);
  check_parse(std::string(10000, ')'), file_input);
  check_parse("x = " + std::string(10000, '-') + "1\n", file_input);
  check_parse(std::string(10000, '\t') + "x\n", file_input);
  check_parse("'" + std::string(1 << 20, 'a'), file_input);
  check_parse("'''" + std::string(1 << 16, '\n'), file_input);
  check_parse(std::string(1 << 20, '\\'), file_input);
  // The string object carries its length, so all 65536 NUL bytes reach the parser.
  check_parse(std::string(1 << 16, '\0'), file_input);
  check_stream_parse(std::string(1 << 20, 'x'), file_input, false);
  check_stream_parse("\"\"\"" + std::string(1 << 18, '\n'), file_input, true);
  std::string many;
  // Many short statements make a wide tree, where the bracket and minus cases aim at depth.
  for (int i = 0; i < 20000; ++i) many += "x = 1\n";
  check_parse(many, file_input);
  testing::internal::GetCapturedStderr();
}

TEST(FrontendRobustness, AllocationFailures) {
  testing::internal::CaptureStderr();
  int64_t before = mem_failures();
  int completed = 0;
  // The loop ends after three runs in which nothing was refused. If a parse made 400 allocations,
  // n = 1 to 400 would each hit one, and 401 to 403 would complete.
  for (int64_t n = 1; n < 5000 && completed < 3; ++n) {
    mem_fail_after(n);
    Parsed p;
    parse_text(p, kProgram, file_input);
    bool injected = mem_failures() > before;
    before = mem_failures();
    mem_fail_after(0);
    if (injected) {
      // Either the failure surfaced as PARSE_NO_MEMORY, or it hit the
      // error report itself after a completed parse could not be built.
      EXPECT_EQ(p.tree, nullptr) << n;
      EXPECT_EQ(p.detail.error, PARSE_NO_MEMORY) << n;
    } else {
      EXPECT_EQ(p.detail.error, PARSE_DONE);
      ++completed;
    }
  }
  // Without this, a sweep that reached its cap with each run refused would pass.
  EXPECT_GE(completed, 1);
  for (int64_t n = 1; n < 300; ++n) {
    mem_fail_after(n);
    // The string spans two lines, so a refusal can also fall while the second line is read. Any
    // valid status passes here, PARSE_DONE included.
    check_stream_parse("if x:\n  y = '''a\nb'''\n", file_input, false);
    mem_fail_after(0);
  }
  testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace quelm
