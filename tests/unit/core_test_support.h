// Helpers shared by the core, object and module unit tests: a fixture that
// makes the standard exceptions and leaves the error indicator empty, checks
// of the error that an operation raised, and checked readers of results.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/modsupport.h"
#include "core/object.h"
#include "objects/floatobject.h"
#include "objects/intobject.h"
#include "objects/stringobject.h"

namespace quelm::coretest {

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(init_standard_exceptions(), 0);
    error_clear();
  }
  void TearDown() override {
    EXPECT_EQ(error_current(), nullptr) << "test left an error set";
    error_clear();
  }
};

inline Ref<> S(std::string_view s) {
  Ref<> r = make_string(s);
  EXPECT_TRUE(r);
  return r;
}

inline Ref<> I(int32_t v) {
  Ref<> r = make_int(v);
  EXPECT_TRUE(r);
  return r;
}

inline std::string text_of(Object* s) {
  if (!s) return "<null>";
  if (!is_string(s)) return std::string("<") + s->type->name + ">";
  return std::string(str_view(s));
}

inline std::string text_of(const Ref<>& s) { return text_of(s.get()); }

/// The text of a result that must be a string: a test failure, and
/// "<error>", when it is not.
inline std::string string_result(const Ref<>& s) {
  EXPECT_TRUE(s && is_string(s));
  if (!s || !is_string(s)) return "<error>";
  return std::string(str_view(s));
}

/// The value of a result that must be a float: a test failure, and
/// -12345.0, when it is not.
inline double float_result(const Ref<>& f) {
  EXPECT_TRUE(f && is_float(f));
  return f && is_float(f) ? float_value(f) : -12345.0;
}

/// What `f(stream)` writes to a stream; its result goes to *result.
template <class F>
std::string printed(F&& f, int* result = nullptr) {
  FILE* fp = std::tmpfile();
  EXPECT_NE(fp, nullptr);
  if (!fp) return "<no stream>";
  int r = f(fp);
  if (result) *result = r;
  std::fflush(fp);
  std::rewind(fp);
  std::string out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
  std::fclose(fp);
  return out;
}

/// A native function (ARGS_AS_TUPLE) that returns its argument tuple, or
/// None when it got none.
inline Ref<> echo_args(Object*, Object* args) { return newref(args ? args : None); }
inline const MethodEntry echo_entry{"echo", echo_args, ARGS_AS_TUPLE, nullptr};

/// The text of the pending error's value; the indicator is cleared.
/// "<no error>" when none is set.
inline std::string take_error(Object** type_out = nullptr) {
  Ref<> type, value, tb;
  error_take(&type, &value, &tb);
  if (type_out) *type_out = type.get();
  if (!type) return "<no error>";
  if (!value) return "<no value>";
  return text_of(value);
}

/// Expects the pending error to be `exc` with message `msg` (null: any).
inline void expect_error(Object* exc, const char* msg) {
  Object* type = nullptr;
  std::string text = take_error(&type);
  EXPECT_EQ(type, exc) << "raised " << text_of(type) << ": " << text;
  if (msg) {
    EXPECT_EQ(text, msg);
  }
}

}  // namespace quelm::coretest
