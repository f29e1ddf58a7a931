// Unit tests of the class, instance and method types that scripts cannot
// reach directly: classes without a name, lookup order with the class where
// a name was found, the subclass test, and the argument checks of the
// native interfaces.  Behaviour visible to programs is covered by the
// scripts in tests/lang/classes.
#include <gtest/gtest.h>

#include <string>

#include "core/error.h"
#include "objects/classobject.h"
#include "objects/dictobject.h"
#include "objects/intobject.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"

namespace quelm {
namespace {

class ClassObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(init_standard_exceptions(), 0);
    error_clear();
  }
  void TearDown() override { error_clear(); }
};

Object* expect_system_error() {
  Ref<> type, value, tb;
  error_take(&type, &value, &tb);
  EXPECT_EQ(type.get(), SystemError);
  return type.get();
}

Ref<> make_class(Object* bases, const char* name, const char* attr, int value) {
  Ref<> d = make_dict();
  if (attr) {
    Ref<> v = make_int(value);
    dict_set_text(d, attr, v);
  }
  Ref<> n = name ? make_string_from_text(name) : nullptr;
  return new_class(bases, d, n.get());
}

TEST_F(ClassObjectTest, CreationDefaults) {
  Ref<> c = make_class(nullptr, nullptr, nullptr, 0);
  ASSERT_TRUE(c && is_class(c));
  auto* co = static_cast<ClassObject*>(c.get());
  EXPECT_TRUE(is_tuple(co->bases));
  EXPECT_EQ(tuple_len(co->bases), 0);
  EXPECT_EQ(dict_get_text(co->dict, "__doc__"), None);
  EXPECT_EQ(co->getattr_hook, nullptr);
  Ref<> name = get_attribute(c, "__name__");
  EXPECT_EQ(name.get(), None);
  Ref<> r = to_repr(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(str_view(r)).substr(0, 10), "<class ? a");
}

TEST_F(ClassObjectTest, LookupOrderAndFoundIn) {
  Ref<> a = make_class(nullptr, "A", "x", 1);
  Ref<> b = make_class(nullptr, "B", "x", 2);
  Ref<> ab = pack_tuple({a.get(), b.get()});
  Ref<> c = make_class(ab, "C", "y", 3);
  Ref<> key = make_string_from_text("x");
  Object* where = nullptr;
  Object* v = class_lookup(c, key, &where);
  ASSERT_TRUE(v);
  EXPECT_EQ(int_value(v), 1);
  EXPECT_EQ(where, a.get());
  Ref<> missing = make_string_from_text("nope");
  EXPECT_EQ(class_lookup(c, missing, &where), nullptr);
  EXPECT_EQ(error_current(), nullptr);  // a miss sets no error
  EXPECT_EQ(is_subclass(c, a), 1);
  EXPECT_EQ(is_subclass(c, b), 1);
  EXPECT_EQ(is_subclass(a, c), 0);
  EXPECT_EQ(is_subclass(c, c), 1);
  Ref<> i = make_int(3);
  EXPECT_EQ(is_subclass(i, a), 0);
  EXPECT_EQ(is_subclass(nullptr, a), 0);
}

TEST_F(ClassObjectTest, DeepHierarchyIsBounded) {
  // Walks over the bases are bounded by the native recursion guard.  The
  // guard's depth is raised artificially so a short chain reaches it.
  Ref<> top = make_class(nullptr, "Top", "z", 9);
  Ref<> cur = top;
  for (int i = 0; i < 50; ++i) {
    Ref<> bases = pack_tuple({cur.get()});
    cur = make_class(bases, "K", nullptr, 0);
    ASSERT_TRUE(cur);
  }
  Ref<> key = make_string_from_text("z");
  Object* where = nullptr;
  ASSERT_TRUE(class_lookup(cur, key, &where));
  EXPECT_EQ(where, top.get());
  EXPECT_EQ(is_subclass(cur, top), 1);

  int saved = native_depth;
  native_depth = NATIVE_DEPTH_LIMIT - 10;
  Object* v = class_lookup(cur, key, &where);
  Object* err = error_current();
  int sub = is_subclass(cur, top);
  Object* err2 = error_current();
  Ref<> bases = pack_tuple({cur.get()});
  Ref<> deeper = make_class(bases, "Deeper", nullptr, 0);
  Ref<> type, value, tb;
  error_take(&type, &value, &tb);
  native_depth = saved;
  EXPECT_EQ(v, nullptr);    // too deep: not found ...
  EXPECT_EQ(err, nullptr);  // ... and class_lookup sets no error
  EXPECT_EQ(sub, 0);
  EXPECT_EQ(err2, nullptr);
  EXPECT_FALSE(deeper);     // making a class reports the recursion error
  EXPECT_EQ(type.get(), RuntimeError);
}

TEST_F(ClassObjectTest, InstanceBasics) {
  Ref<> c = make_class(nullptr, "C", "attr", 5);
  Ref<> inst = new_instance(c, nullptr, nullptr);
  ASSERT_TRUE(inst && is_instance(inst));
  Ref<> v = get_attribute(inst, "attr");
  ASSERT_TRUE(v);
  EXPECT_EQ(int_value(v), 5);
  Ref<> seven = make_int(7);
  EXPECT_EQ(set_attribute(inst, "attr", seven), 0);
  v = get_attribute(inst, "attr");
  EXPECT_EQ(int_value(v), 7);
  Ref<> cls = get_attribute(inst, "__class__");
  EXPECT_EQ(cls.get(), c.get());
  Ref<> args = pack_tuple({seven.get()});
  EXPECT_FALSE(new_instance(c, args, nullptr));
  Ref<> type, value, tb;
  error_take(&type, &value, &tb);
  EXPECT_EQ(type.get(), TypeError);
  EXPECT_EQ(std::string(str_view(value)), "this constructor takes no arguments");
  Ref<> empty = make_tuple(0);
  Ref<> kw = make_dict();
  Ref<> ok = new_instance(c, empty, kw);
  EXPECT_TRUE(ok);
  Ref<> r = to_repr(inst);
  EXPECT_EQ(std::string(str_view(r)).substr(0, 13), "<C instance a");
  EXPECT_EQ(is_true(inst), 1);
}

TEST_F(ClassObjectTest, NativeArgumentChecks) {
  Ref<> i = make_int(1);
  EXPECT_FALSE(new_instance(i, nullptr, nullptr));
  expect_system_error();
  EXPECT_FALSE(new_method(i, nullptr, nullptr));
  expect_system_error();
  EXPECT_EQ(method_function(i), nullptr);
  expect_system_error();
  EXPECT_EQ(method_self(i), nullptr);
  expect_system_error();
  EXPECT_EQ(method_class(i), nullptr);
  expect_system_error();
}

TEST_F(ClassObjectTest, BinopWithoutMethods) {
  Ref<> c = make_class(nullptr, "C", nullptr, 0);
  Ref<> inst = new_instance(c, nullptr, nullptr);
  Ref<> one = make_int(1);
  EXPECT_FALSE(instance_binop(inst, one, "__add__", "__radd__", nullptr));
  Ref<> type, value, tb;
  error_take(&type, &value, &tb);
  EXPECT_EQ(type.get(), TypeError);
  EXPECT_EQ(std::string(str_view(value)), "__add__ nor __radd__ defined for these operands");
  // Comparison falls back to the address order and never fails.
  Ref<> other = new_instance(c, nullptr, nullptr);
  int a = compare_objects(inst, other), b = compare_objects(other, inst);
  EXPECT_EQ(a, -b);
  EXPECT_NE(a, 0);
  EXPECT_EQ(error_current(), nullptr);
}

}  // namespace
}  // namespace quelm
