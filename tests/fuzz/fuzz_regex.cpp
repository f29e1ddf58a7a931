// Fuzz target: the regular-expression engine.  Input layout: one byte of
// syntax word, one byte of pattern length, the pattern, then the subject
// (at most 16 bytes of it are used).
// The pattern is compiled with and without a case-folding translation
// table; a compiled pattern is searched forwards and backwards and matched
// at every position of the subject split into two pieces.
#include <cstring>

#include "fuzz_support.h"
#include "modules/regexpr/regexpr.h"

namespace {

void run(const char* pat, int plen, const char* subj, int slen, const unsigned char* translate) {
  using namespace quelm;
  PatternBuffer buf;
  unsigned char fastmap[256];
  buf.fastmap = fastmap;
  buf.translate = translate;
  const char* err = regexpr_compile(pat, plen, &buf);
  if (!err) {
    regexpr_compile_fastmap(&buf);
    RegexRegisters regs;
    int half = slen / 2;
    (void)regexpr_search(&buf, subj, half, subj + half, slen - half, 0, slen, &regs, slen);
    (void)regexpr_search(&buf, subj, slen, nullptr, 0, slen, -slen, &regs, slen);
    for (int pos = 0; pos <= slen && pos < 16; ++pos)
      (void)regexpr_match(&buf, subj, half, subj + half, slen - half, pos, &regs, slen);
  }
  regexpr_free(&buf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quelm;
  fuzz::setup_once();
  if (size < 2) return 0;
  static unsigned char fold[256];
  if (!fold[1]) {
    for (int i = 0; i < 256; ++i) fold[i] = static_cast<unsigned char>((i >= 'A' && i <= 'Z') ? i + 32 : i);
  }
  int old = regexpr_set_syntax(data[0]);
  size_t plen = data[1];
  if (plen > size - 2) plen = size - 2;
  const char* pat = reinterpret_cast<const char*>(data + 2);
  const char* subj = pat + plen;
  int slen = static_cast<int>(size - 2 - plen);
  // Nested loops backtrack exponentially in the subject length (the engine
  // bounds its failure stack, not its running time): keep subjects short.
  if (slen > 16) slen = 16;
  run(pat, static_cast<int>(plen), subj, slen, nullptr);
  run(pat, static_cast<int>(plen), subj, slen, fold);
  regexpr_set_syntax(old);
  fuzz::finish();
  return 0;
}
