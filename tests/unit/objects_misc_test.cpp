// Unit tests of the small types: built-in functions and methods and the
// method-table lookup, modules, ranges, slices, Ellipsis and pointer
// objects.
#include <gtest/gtest.h>

#include <cstring>

#include "objects/moduleobject.h"
#include "objects/pointerobject.h"
#include "objects/rangeobject.h"
#include "objects/sliceobject.h"
#include "objects_container_support.h"

namespace quelm::containertest {
namespace {

using MiscTest = ContainerTest;

// The tests here don't call these two; they compare addresses, so what matters is that native_len
// and native_other are different functions. Giving both the same body could let a linker fold them
// and blur that difference.
Ref<> native_len(Object*, Object*) { return make_int(0); }
Ref<> native_other(Object*, Object*) { return make_int(1); }

// The tests index this table directly: entry 0 has flags 0 and a doc text, entry 1 has flags 1 and
// a null doc. Reordering it breaks them. The entry with the null name ends the table.
const MethodEntry funcs[] = {
    {"len", native_len, 0, "len(object) -> integer"},
    {"abs", native_other, 1, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
// Its "len" points to native_other, so a lookup that reached this table before funcs would return
// a visibly different function.
const MethodEntry more_funcs[] = {
    {"zip", native_other, 0, nullptr},
    {"len", native_other, 0, nullptr},  // shadowed by the first table
    {nullptr, nullptr, 0, nullptr},
};

TEST_F(MiscTest, BuiltinFunctionBasics) {
  Ref<> f = make_builtin(&funcs[0], nullptr);
  ASSERT_TRUE(f);
  EXPECT_EQ(std::string(f->type->name), "builtin_function_or_method");
  EXPECT_EQ(R(f), "<built-in function len>");
  EXPECT_EQ(builtin_function(f), native_len);
  EXPECT_EQ(builtin_self(f), nullptr);
  EXPECT_EQ(builtin_flags(f), 0);
  Ref<> g = make_builtin(&funcs[1], nullptr);
  EXPECT_EQ(builtin_flags(g), 1);
  Ref<> l = int_list({});
  // A list stands in for an object that is not a built-in. The three accessors refuse it with
  // SystemError, and the flags accessor returns -1, a value that neither table entry uses.
  EXPECT_EQ(builtin_function(l), nullptr);
  expect_error(SystemError, nullptr);
  EXPECT_EQ(builtin_flags(l), -1);
  expect_error(SystemError, nullptr);
  // Null is also what builtin_self gives for an unbound function such as f above, so the pending
  // SystemError is what tells the two results apart.
  EXPECT_EQ(builtin_self(l), nullptr);
  expect_error(SystemError, nullptr);
}

TEST_F(MiscTest, BuiltinAttributes) {
  Ref<> f = make_builtin(&funcs[0], nullptr);
  EXPECT_EQ(R(get_attribute(f, "__name__")), "'len'");
  EXPECT_EQ(R(get_attribute(f, "__doc__")), "'len(object) -> integer'");
  Ref<> self = get_attribute(f, "__self__");
  // The null self given to make_builtin shows up as None when read as an attribute, while
  // builtin_self returns the raw null.
  EXPECT_EQ(self.get(), None);
  EXPECT_EQ(R(get_attribute(f, "__members__")), "['__doc__', '__name__', '__self__']");
  Ref<> g = make_builtin(&funcs[1], nullptr);
  Ref<> doc = get_attribute(g, "__doc__");
  // The null doc of the "abs" entry is likewise turned into None rather than raising
  // AttributeError.
  EXPECT_EQ(doc.get(), None);
  EXPECT_FALSE(get_attribute(f, "func_name"));
  expect_error(AttributeError, "func_name");
}

TEST_F(MiscTest, BoundMethods) {
  Ref<> l = int_list({1});
  Ref<> m = get_attribute(l, "append");
  ASSERT_TRUE(m);
  // Fetching "append" from the list yields a built-in object whose self is that very list.
  EXPECT_EQ(builtin_self(m), l.get());
  Ref<> self = get_attribute(m, "__self__");
  EXPECT_EQ(self.get(), l.get());
  // The representation holds the list's address in hex without a 0x prefix, so the expected text
  // has to be built at run time.
  char expect[128];
  std::snprintf(expect, sizeof expect, "<built-in method append of list object at %lx>",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(l.get())));
  EXPECT_EQ(R(m), expect);
  // Two bound methods of one list compare equal; of different lists as the
  // lists do.
  Ref<> m2 = get_attribute(l, "append");
  EXPECT_EQ(compare_objects(m, m2), 0);
  EXPECT_EQ(H(m), H(m2));
  Ref<> l2 = int_list({2});
  Ref<> m3 = get_attribute(l2, "append");
  // [1] and [2] differ, so the result is whatever comparing the two lists gives, not an order of
  // the method objects' own addresses.
  EXPECT_EQ(compare_objects(m, m3), compare_objects(l, l2));
  // Methods of one object order by name.
  Ref<> c = get_attribute(l, "count");
  // "append" sorts before "count", and the result is a plain -1 or 1, not a character difference.
  EXPECT_EQ(compare_objects(m, c), -1);
  EXPECT_EQ(compare_objects(c, m), 1);
  // A bound method of an unhashable object is unhashable.
  EXPECT_EQ(H(m), -1);
  expect_error(TypeError, "unhashable type");
}

// Without a self, the name decides the order. f and f2 are separate objects made from one entry,
// so they must compare equal and therefore hash alike; -1 is kept for a failed hash.
TEST_F(MiscTest, BuiltinHashAndCompareWithoutSelf) {
  Ref<> f = make_builtin(&funcs[0], nullptr);
  Ref<> f2 = make_builtin(&funcs[0], nullptr);
  EXPECT_EQ(compare_objects(f, f2), 0);
  EXPECT_EQ(H(f), H(f2));
  EXPECT_NE(H(f), -1);
  Ref<> g = make_builtin(&funcs[1], nullptr);
  EXPECT_EQ(compare_objects(f, g), 1);  // "len" > "abs"
}

TEST_F(MiscTest, FindMethodInChain) {
  // The chain is linked back to front: second has no successor and first points to it, so a search
  // through first scans funcs and then more_funcs.
  MethodChain second{more_funcs, nullptr};
  MethodChain first{funcs, &second};
  Ref<> x = I(3);
  Ref<> m = find_method_in_chain(&first, x, "len");
  ASSERT_TRUE(m);
  // Both tables define "len"; getting native_len shows that the earlier table wins.
  EXPECT_EQ(builtin_function(m), native_len);
  EXPECT_EQ(builtin_self(m), x.get());
  Ref<> z = find_method_in_chain(&first, x, "zip");
  ASSERT_TRUE(z);
  // The result points at the entry inside the table itself, not at a copy, so a method table has
  // to outlive the objects made from it.
  EXPECT_EQ(builtin_entry(z), &more_funcs[0]);
  // "l" is a prefix of "len" and must not match: names are compared whole.
  EXPECT_FALSE(find_method_in_chain(&first, x, "l"));
  expect_error(AttributeError, "l");
  // An empty name must run into the end of the table and fail, not match the closing null entry.
  EXPECT_FALSE(find_method(funcs, x, ""));
  expect_error(AttributeError, "");
  // "__methods__" is answered by the lookup itself. It gathers the names of both tables in sorted
  // order and keeps duplicates, so the shadowed "len" is listed as well.
  EXPECT_EQ(R(find_method_in_chain(&first, x, "__methods__")), "['abs', 'len', 'len', 'zip']");
  EXPECT_EQ(R(method_names(&second)), "['len', 'zip']");
  // A null self is accepted and gives an unbound function.
  Ref<> unbound = find_method(funcs, nullptr, "abs");
  ASSERT_TRUE(unbound);
  EXPECT_EQ(builtin_self(unbound), nullptr);
}

// --- modules -----------------------------------------------------------------

TEST_F(MiscTest, ModuleBasics) {
  Ref<> m = make_module("spam");
  ASSERT_TRUE(m);
  EXPECT_EQ(std::string(module_name(m)), "spam");
  EXPECT_EQ(R(m), "<module 'spam'>");
  // module_dict returns a borrowed pointer; the destruction test below wraps it in newref to keep
  // the dictionary.
  Object* d = module_dict(m);
  ASSERT_TRUE(d && is_dict(d));
  EXPECT_EQ(R(dict_get_text(d, "__name__")), "'spam'");
  EXPECT_EQ(dict_get_text(d, "__doc__"), None);
  Ref<> dd = get_attribute(m, "__dict__");
  // The attribute is the module's own dictionary, not a copy, so changes made through it affect
  // the module.
  EXPECT_EQ(dd.get(), d);
  EXPECT_EQ(is_true(m), 1);
}

TEST_F(MiscTest, ModuleAttributes) {
  Ref<> m = make_module("spam");
  Ref<> v = I(5);
  ASSERT_EQ(set_attribute(m, "x", v), 0);
  Ref<> got = get_attribute(m, "x");
  EXPECT_EQ(got.get(), v.get());
  EXPECT_FALSE(get_attribute(m, "y"));
  expect_error(AttributeError, "y");
  // Setting an attribute to null deletes it. Deleting it again fails with a message of its own,
  // different from that of a failed read.
  ASSERT_EQ(set_attribute(m, "x", nullptr), 0);
  EXPECT_FALSE(get_attribute(m, "x"));
  expect_error(AttributeError, "x");
  EXPECT_EQ(set_attribute(m, "x", nullptr), -1);
  expect_error(AttributeError, "delete non-existing module attribute");
  // "__dict__" is refused even though v is a valid value for ordinary names; the check is on the
  // name.
  EXPECT_EQ(set_attribute(m, "__dict__", v), -1);
  expect_error(TypeError, "read-only special attribute");
}

TEST_F(MiscTest, ModuleNameErrors) {
  Ref<> m = make_module("spam");
  Ref<> one = I(1);
  // The name is looked up in the dictionary when asked for. Replacing it by the integer 1 makes
  // module_name fail, while the representation falls back to '?' instead of failing.
  ASSERT_EQ(dict_set_text(module_dict(m), "__name__", one), 0);
  EXPECT_EQ(module_name(m), nullptr);
  expect_error(SystemError, "nameless module");
  EXPECT_EQ(R(m), "<module '?'>");
  Ref<> l = int_list({});
  // The two accessors report a wrong type differently: module_name with TypeError, module_dict
  // with SystemError.
  EXPECT_EQ(module_name(l), nullptr);
  expect_error(TypeError, "illegal argument type for built-in operation");
  EXPECT_EQ(module_dict(l), nullptr);
  expect_error(SystemError, nullptr);
}

TEST_F(MiscTest, ModuleDestructionEmptiesItsDictionary) {
  Ref<> d;
  {
    Ref<> m = make_module("gone");
    Ref<> v = I(1);
    ASSERT_EQ(set_attribute(m, "x", v), 0);
    // This second reference keeps the dictionary alive after the module goes at the end of the
    // block. The size of 0 below shows that "x", "__name__" and "__doc__" were all removed.
    d = newref(module_dict(m));
  }
  EXPECT_EQ(dict_size(d), 0);
}

// --- ranges ------------------------------------------------------------------

TEST_F(MiscTest, RangeItemsAndRepetition) {
  // The arguments are start, length, step and repetitions, not start and stop.
  Ref<> r = make_range(0, 3, 1, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(r->type->name), "xrange");
  const SequenceOps* sq = RangeType.sequence;
  // Length 3 repeated twice gives 6 items, and an index wraps within one pass: item 4 is 0 + (4 %
  // 3) * 1 = 1.
  Ref<> r2 = sq->seq_repeat(r, 2);
  ASSERT_TRUE(r2);
  EXPECT_EQ(sq->seq_length(r2), 6);
  std::string items;
  for (int i = 0; i < 6; ++i) {
    Ref<> x = sq->seq_item(r2, i);
    items += std::to_string(int_value(x));
  }
  EXPECT_EQ(items, "012012");
  EXPECT_FALSE(sq->seq_item(r2, 6));
  expect_error(IndexError, "range object index out of range");
  // The slot itself does not count negative indices from the end.
  EXPECT_FALSE(sq->seq_item(r2, -1));
  expect_error(IndexError, "range object index out of range");
  EXPECT_FALSE(sq->seq_slice(r2, 0, 1));
  expect_error(TypeError, "cannot slice a replicated range");
  Ref<> same = sq->seq_repeat(r, 1);
  EXPECT_EQ(same.get(), r.get());
  // A negative count acts as zero and yields a fresh empty range, not a range with negative
  // repetitions.
  Ref<> none = sq->seq_repeat(r, -1);
  EXPECT_EQ(sq->seq_length(none), 0);
  EXPECT_EQ(R(none), "(xrange(0, 0, 1) * 1)");
  EXPECT_FALSE(sq->seq_concat(r, r));
  expect_error(TypeError, "cannot concatenate range objects");
  // Both branches of the conditional give r2, whose length is 6. The product 6 * 0x7fffffff is
  // 12884901882, beyond a 32-bit length, so it has to be refused rather than wrapped.
  EXPECT_FALSE(sq->seq_repeat(make_range(0, 100000, 1, 1).get() ? r2 : r2, 0x7fffffff));
  expect_error(MemoryError, nullptr);
}

TEST_F(MiscTest, RangeReprPrintSliceCompare) {
  EXPECT_EQ(R(make_range(0, 5, 1, 1)), "(xrange(0, 5, 1) * 1)");
  // The second number shown is the stop value, start + length * step: 10 + 3 * -2 = 4.
  EXPECT_EQ(R(make_range(10, 3, -2, 2)), "(xrange(10, 4, -2) * 2)");
  EXPECT_EQ(printed(make_range(0, 1, 1, 1)), "(0,)");
  EXPECT_EQ(printed(make_range(0, 0, 1, 1)), "()");
  EXPECT_EQ(printed(make_range(5, 3, -1, 2)), "(5, 4, 3, 5, 4, 3)");
  const SequenceOps* sq = RangeType.sequence;
  Ref<> r = make_range(1, 10, 3, 1);
  // Bounds are clamped to 0 and 10. The slice then covers the whole range, and the same object
  // comes back.
  Ref<> whole = sq->seq_slice(r, -4, 40);
  EXPECT_EQ(whole.get(), r.get());
  // The new start is 1 + 2 * 3 = 7, and three items of step 3 end at 16. In the next case the
  // upper bound 2 is raised to 5, which leaves no items.
  EXPECT_EQ(R(sq->seq_slice(r, 2, 5)), "(xrange(7, 16, 3) * 1)");
  EXPECT_EQ(R(sq->seq_slice(r, 5, 2)), "(xrange(16, 16, 3) * 1)");
  // Ranges compare by their fields, not their items, and the result is the difference of the field
  // that differs: starts 1 - 4 = -3, steps 3 - 1 = 2, lengths 5 - 2 = 3, repetitions 1 - 4 = -3.
  EXPECT_EQ(CMP(make_range(1, 2, 3, 1), make_range(1, 2, 3, 1)), 0);
  EXPECT_EQ(CMP(make_range(1, 2, 3, 1), make_range(4, 2, 3, 1)), -3);
  EXPECT_EQ(CMP(make_range(1, 2, 3, 1), make_range(1, 2, 1, 1)), 2);
  EXPECT_EQ(CMP(make_range(1, 5, 3, 1), make_range(1, 2, 3, 1)), 3);
  EXPECT_EQ(CMP(make_range(1, 2, 3, 1), make_range(1, 2, 3, 4)), -3);
}

TEST_F(MiscTest, RangeToList) {
  Ref<> r = make_range(2, 3, 2, 2);
  Ref<> l = call_method(r, "tolist", nullptr);
  EXPECT_EQ(R(l), "[2, 4, 6, 2, 4, 6]");
  Ref<> one = I(1);
  EXPECT_FALSE(call_method(r, "tolist", one));
  expect_error(TypeError, "function requires no arguments");
  EXPECT_EQ(R(get_attribute(r, "__methods__")), "['tolist']");
}

// --- slices and Ellipsis ------------------------------------------------------

TEST_F(MiscTest, Slices) {
  Ref<> one = I(1), two = I(2);
  // A missing part is given as null and stored as None.
  Ref<> s = make_slice(one, two, nullptr);
  ASSERT_TRUE(s);
  EXPECT_TRUE(is_slice(s));
  EXPECT_EQ(R(s), "slice(1, 2, None)");
  Ref<> step = get_attribute(s, "step");
  EXPECT_EQ(step.get(), None);
  Ref<> start = get_attribute(s, "start");
  EXPECT_EQ(start.get(), one.get());
  EXPECT_EQ(R(get_attribute(s, "stop")), "2");
  EXPECT_EQ(R(get_attribute(s, "__members__")), "['start', 'stop', 'step']");
  EXPECT_FALSE(get_attribute(s, "end"));
  expect_error(AttributeError, "end");
  EXPECT_EQ(R(make_slice(nullptr, nullptr, nullptr)), "slice(None, None, None)");
  // Each conditional picks the same object on either branch, so the slice is built from 1, 2 and
  // 1.
  Ref<> t = make_slice(S("a").get() ? one : one, int_tuple({1, 2}).get() ? two : two, one);
  EXPECT_EQ(R(t), "slice(1, 2, 1)");
}

TEST_F(MiscTest, Ellipsis) {
  EXPECT_EQ(R(Ellipsis), "Ellipsis");
  EXPECT_EQ(std::string(Ellipsis->type->name), "ellipsis");
  Ref<> e = newref(Ellipsis);
  // Ellipsis is one static object; newref adds a reference to it and makes nothing new.
  EXPECT_EQ(e.get(), &ellipsis_object);
}

// --- pointer objects ----------------------------------------------------------

int destroyed_value = 0;
// It reads through the pointer while the object is being destroyed, so the payload must still
// exist then; the test makes it static.
void destroy_pointer(void* p) { destroyed_value = *static_cast<int*>(p); }

TEST_F(MiscTest, PointerObjects) {
  static int payload = 77;
  destroyed_value = 0;
  {
    Ref<> p = make_pointer_object(&payload, destroy_pointer);
    ASSERT_TRUE(p);
    EXPECT_EQ(std::string(p->type->name), "QmCObject");
    EXPECT_EQ(pointer_object_value(p), &payload);
    EXPECT_EQ(destroyed_value, 0);
  }
  // The destructor ran when the last reference went at the end of the block, and received the
  // stored pointer.
  EXPECT_EQ(destroyed_value, 77);
  // With a null destructor, releasing the object must simply skip the call.
  Ref<> q = make_pointer_object(&payload, nullptr);
  q.reset();
  Ref<> l = int_list({});
  EXPECT_EQ(pointer_object_value(l), nullptr);
  expect_error(SystemError, nullptr);
  ASSERT_NE(PointerType.doc, nullptr);
  const char* head = "C objects to be exported from one extension module to another\n\nC objects";
  EXPECT_EQ(std::strncmp(PointerType.doc, head, std::strlen(head)), 0);
  EXPECT_NE(std::strstr(PointerType.doc, "Quelm import\nmechanism to link to one another.\n"), nullptr);
}

}  // namespace
}  // namespace quelm::containertest
