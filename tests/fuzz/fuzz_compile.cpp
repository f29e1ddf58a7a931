// Fuzz target: tokenizer, parser and compiler on arbitrary source text.
// The first byte picks the start symbol (file, single statement or
// expression input); the rest, up to the first NUL byte, is the source.
// Every input must either compile or fail with an exception set.
#include <cstring>

#include "frontend/graminit.h"
#include "fuzz_support.h"
#include "core/memory.h"
#include "runtime/run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quelm;
  fuzz::setup_once();
  if (size == 0) return 0;
  static const int starts[3] = {file_input, single_input, eval_input};
  int start = starts[data[0] % 3];
  char* text = static_cast<char*>(mem_alloc(size));
  if (!text) return 0;
  memcpy(text, data + 1, size - 1);
  text[size - 1] = '\0';
  Ref<> code = compile_source_text(text, "<fuzz>", start);
  if (!code && !error_current()) fatal_error("compile failed without an exception");
  mem_free(text);
  fuzz::finish();
  return 0;
}
