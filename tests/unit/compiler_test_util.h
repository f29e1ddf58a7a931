// Helpers for the compiler tests: parse a source text, compile it, and show
// the resulting instruction stream as "NAME arg, NAME, ..." so that tests
// compare exact bytes in readable form.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/code.h"
#include "compiler/compile.h"
#include "compiler/opcodes.h"
#include "core/error.h"
#include "core/memory.h"
#include "frontend/graminit.h"
#include "frontend/node.h"
#include "frontend/parser.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"

namespace quelm::compilertest {

struct Compiled {
  Ref<> code;       // null when compilation failed
  bool parsed = false;
  std::string exc;  // exception name on failure
  std::string msg;  // exception value on failure
};

inline std::string text_of(Object* o) {
  if (!o || !is_string(o)) return "<not a string>";
  return std::string(str_view(o));
}

inline Compiled compile_text(const std::string& src, int start = file_input,
                             const char* filename = "<test>") {
  Compiled r;
  ParseErrorDetail detail{};
  Node* tree = parse_text_to_tree(src.data(), src.size(), start, &detail);
  if (detail.text) mem_free(detail.text);
  if (!tree) return r;
  r.parsed = true;
  r.code = compile_tree(tree, filename);
  node_free(tree);
  if (!r.code) {
    Ref<> t, v, tb;
    error_take(&t, &v, &tb);
    r.exc = text_of(t);
    r.msg = v ? text_of(v) : "";
  }
  return r;
}

inline CodeObject* as_code(Object* o) { return static_cast<CodeObject*>(o); }

/// The instruction stream as "NAME arg, NAME, ...".
inline std::string listing(Object* o) {
  CodeObject* co = as_code(o);
  std::string_view s = str_view(co->co_code);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    int op = static_cast<unsigned char>(s[i]);
    const char* name = opcode_name(op);
    if (!out.empty()) out += ", ";
    out += name ? name : ("?" + std::to_string(op));
    if (op >= HAVE_ARGUMENT && i + 2 < s.size()) {
      int arg = static_cast<unsigned char>(s[i + 1]) | (static_cast<unsigned char>(s[i + 2]) << 8);
      out += " " + std::to_string(arg);
      i += 3;
    } else {
      i += 1;
    }
  }
  return out;
}

/// The listing without LINE_NUMBER instructions.
inline std::string ops(Object* o) {
  std::string full = listing(o);
  std::string out;
  size_t pos = 0;
  while (pos <= full.size()) {
    size_t end = full.find(", ", pos);
    if (end == std::string::npos) end = full.size();
    std::string item = full.substr(pos, end - pos);
    if (item.rfind("LINE_NUMBER", 0) != 0) {
      if (!out.empty()) out += ", ";
      out += item;
    }
    pos = end + 2;
  }
  return out;
}

/// The items of a tuple of strings, joined with ",".
inline std::string names_of(Object* tuple) {
  std::string out;
  for (int i = 0; i < tuple_len(tuple); i++) {
    if (i) out += ",";
    out += text_of(tuple_item(tuple, i));
  }
  return out;
}

// Overloads for results held in a Ref (temporaries included).
inline std::string listing(const Ref<>& r) { return listing(r.get()); }
inline std::string ops(const Ref<>& r) { return ops(r.get()); }

inline Object* const_item(Object* co, int i) { return tuple_item(as_code(co)->co_consts, i); }

class CompilerTestBase : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(init_standard_exceptions(), 0); }
  void TearDown() override { error_clear(); }

  /// The code object of `src`; a test failure naming the error when it does
  /// not compile.
  static Ref<> expect_compiled(const std::string& src, int start = file_input) {
    Compiled r = compile_text(src, start);
    EXPECT_TRUE(r.code) << src << ": " << r.exc << " " << r.msg;
    return r.code;
  }
  /// Expects `src` to parse and then fail to compile with `exc` and `msg`.
  static void expect_error(const std::string& src, const std::string& exc, const std::string& msg,
                           int start = file_input) {
    Compiled r = compile_text(src, start);
    ASSERT_TRUE(r.parsed) << src;
    EXPECT_FALSE(r.code) << src;
    EXPECT_EQ(r.exc, exc) << src;
    EXPECT_EQ(r.msg, msg) << src;
  }
};

}  // namespace quelm::compilertest
