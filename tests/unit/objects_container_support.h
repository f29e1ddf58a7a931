// Helpers shared by the container unit tests (tuples, lists, dictionaries
// and the small types): building containers from ints and strings, calling
// native methods directly, printing to a string, and a fixture that bounds
// the native stack so deep-nesting tests fail cleanly under any build.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/error.h"
#include "core/modsupport.h"
#include "core/object.h"
#include "core_test_support.h"
#include "objects/dictobject.h"
#include "objects/intobject.h"
#include "objects/listobject.h"
#include "objects/methodobject.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"

namespace quelm::containertest {

using coretest::expect_error;
using coretest::I;
using coretest::S;
using coretest::take_error;
using coretest::text_of;

class ContainerTest : public coretest::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // Leave about 1.5 MB of native stack below this frame for recursion
    // tests, whatever the build's frame sizes.
    char probe;
    saved_limit_ = native_stack_limit;
    set_native_stack_limit(
        reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(&probe) - 1536 * 1024));
  }
  void TearDown() override {
    set_native_stack_limit(saved_limit_);
    CoreTest::TearDown();
  }

 private:
  const char* saved_limit_ = nullptr;
};

/// repr as text ("<error>" when it failed; the error stays set).
inline std::string R(Object* o) {
  Ref<> r = to_repr(o);
  if (!r) return "<error>";
  return text_of(r);
}

inline std::string R(const Ref<>& o) { return R(o.get()); }
/// hash_of and compare_objects for temporaries.
inline int32_t H(const Ref<>& o) { return hash_of(o.get()); }
inline int CMP(const Ref<>& a, const Ref<>& b) { return compare_objects(a.get(), b.get()); }

/// A list of ints.
inline Ref<> int_list(std::initializer_list<int> values) {
  Ref<> l = make_list(0);
  for (int v : values) {
    Ref<> x = I(v);
    EXPECT_EQ(list_append(l, x), 0);
  }
  return l;
}

/// A tuple of ints.
inline Ref<> int_tuple(std::initializer_list<int> values) {
  Ref<> t = make_tuple(int64_t(values.size()));
  int i = 0;
  for (int v : values) EXPECT_EQ(tuple_set(t, i++, I(v)), 0);
  return t;
}

/// A tuple of the given objects (the tuple takes its own references).
inline Ref<> tuple_of(std::initializer_list<Ref<>> items) {
  Ref<> t = make_tuple(int64_t(items.size()));
  int i = 0;
  for (const Ref<>& x : items) tuple_item(t, i++) = newref(x.get()).release();
  return t;
}

/// A list of the given objects.
inline Ref<> list_of(std::initializer_list<Ref<>> items) {
  Ref<> l = make_list(0);
  for (const Ref<>& x : items) EXPECT_EQ(list_append(l, x.get()), 0);
  return l;
}

/// Calls method `name` of `o` the way the evaluator does for flag 0: `args`
/// is null, one object, or a tuple of several.
inline Ref<> call_method(Object* o, const char* name, Object* args) {
  Ref<> m = get_attribute(o, name);
  if (!m) return nullptr;
  EXPECT_TRUE(is_builtin(m));
  return builtin_function(m)(builtin_self(m), args);
}

/// What print_object writes.
inline std::string printed(Object* o, int flags = 0, int* status = nullptr) {
  return coretest::printed([&](FILE* f) { return print_object(o, f, flags); }, status);
}

inline std::string printed(const Ref<>& o, int flags = 0, int* status = nullptr) {
  return printed(o.get(), flags, status);
}

}  // namespace quelm::containertest
