// Unit tests of the generic object operations: the order between objects of
// different types, hashing, truth values, coercion, attributes, printing,
// the type "type", None, callability and the deferred release of deeply
// nested objects.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/modsupport.h"
#include "core/object.h"
#include "core_test_support.h"
#include "objects/classobject.h"
#include "objects/dictobject.h"
#include "objects/floatobject.h"
#include "objects/intobject.h"
#include "objects/listobject.h"
#include "objects/longobject.h"
#include "objects/methodobject.h"
#include "objects/moduleobject.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"

namespace quelm {
namespace {

using coretest::CoreTest;
using coretest::expect_error;
using coretest::I;
using coretest::S;
using coretest::text_of;

// Calls the generic object operations directly from C++, on built-in types and on small types
// declared here with only the slots a test needs. A test builds its operands as owning Ref
// handles, runs one operation and checks the result, the reference counts or the error left
// behind. Provoked errors have to be taken before the test body ends, because the fixture's
// teardown fails on a leftover one. Class instances get their special methods from native
// functions placed in a class dictionary, so no script is compiled. The closing tests build chains
// a million objects deep and release them through a single reference.
class ObjectTest : public CoreTest {};

// A type without any slot but its name and size.
TypeObject BareType{{.name = "bare", .basic_size = sizeof(Object), .destroy = free_object}};

// alloc_object hands back an object whose count is already 1, so steal adopts that reference
// instead of adding one. When the Ref ends, the count reaches zero and free_object runs as the
// destroy slot.
Ref<> make_bare() { return steal(alloc_object(&BareType)); }

using coretest::printed;

// PRIxPTR prints lower-case hexadecimal without a "0x" prefix or padding, so address 0x7f10
// becomes "7f10". The expected texts of the default repr and of print_object depend on exactly
// this form.
std::string hex_address(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
  return buf;
}

// --- Comparison between types ------------------------------------------------

struct OrderCase {
  const char* what;
  // The operands are factory functions, not objects, so each case makes its own pair inside the
  // loop and releases it before the next case starts.
  Ref<> (*left)();
  Ref<> (*right)();
  int expected;
};

Ref<> int5() { return make_int(5); }
Ref<> int1() { return make_int(1); }
Ref<> int2() { return make_int(2); }
Ref<> int3() { return make_int(3); }
Ref<> int100() { return make_int(100); }
Ref<> int0() { return make_int(0); }
Ref<> str_a() { return make_string_from_text("a"); }
Ref<> str_z() { return make_string_from_text("z"); }
Ref<> none() { return new_none(); }
Ref<> float25() { return make_float(2.5); }
Ref<> float20() { return make_float(2.0); }
Ref<> long3() { return long_from_int(3); }
Ref<> long7() { return long_from_int(7); }
// The containers are empty, so no element can influence a comparison and only the types are left
// to decide.
Ref<> empty_list() { return make_list(0); }
Ref<> empty_tuple() { return make_tuple(0); }
Ref<> empty_dict() { return make_dict(); }

// Covers three rules: None sorts below the other types, numbers of different types compare by
// value, and the remaining pairs follow the type names, as "dictionary" before "list" before
// "tuple". Several pairs appear in both directions so that a result with the wrong sign on one
// side shows up.
TEST_F(ObjectTest, CrossTypeOrder) {
  const OrderCase cases[] = {
      {"int < string whatever the values", int5, str_a, -1},
      {"string > int", str_a, int5, 1},
      {"big int < small string", int100, str_a, -1},
      {"None < int", none, int0, -1},
      {"int > None", int0, none, 1},
      {"None < string", none, str_z, -1},
      {"int 1 < float 2.5 numerically", int1, float25, -1},
      {"int 3 > float 2.5 numerically", int3, float25, 1},
      {"int 2 == float 2.0", int2, float20, 0},
      {"float 2.5 > int 1", float25, int1, 1},
      {"int 3 == long 3", int3, long3, 0},
      {"long 7 > int 5", long7, int5, 1},
      {"dictionary < list by name", empty_dict, empty_list, -1},
      {"list < tuple by name", empty_list, empty_tuple, -1},
      {"tuple > string by name", empty_tuple, str_z, 1},
      {"int < list by name", int100, empty_list, -1},
      {"float 2.5 < int 3", float25, int3, -1},
  };
  for (const OrderCase& c : cases) {
    Ref<> l = c.left();
    Ref<> r = c.right();
    // compare_objects accepts null operands and gives them an order, so a factory that failed
    // would otherwise yield a plausible -1 or 1. The assertion stops the test before that.
    ASSERT_TRUE(l && r) << c.what;
    EXPECT_EQ(compare_objects(l, r), c.expected) << c.what;
    // The result -1 means "less" and cannot also signal failure, so the error indicator is the
    // only place where a problem would show.
    EXPECT_EQ(error_current(), nullptr) << c.what;
  }
}

TEST_F(ObjectTest, CompareSameObjectAndNull) {
  Ref<> a = make_bare();
  EXPECT_EQ(compare_objects(a, a), 0);
  // Null is a legal operand that sorts below an object, and two nulls are equal. BareType has no
  // compare slot, so the 0 for an object against itself comes from identity alone.
  EXPECT_EQ(compare_objects(nullptr, a), -1);
  EXPECT_EQ(compare_objects(a, nullptr), 1);
  EXPECT_EQ(compare_objects(nullptr, nullptr), 0);
}

// Without a compare slot the address decides. Both handles stay alive through the test, so the
// addresses differ and 0 is impossible; if a lies lower, ab is -1 and ba is 1.
TEST_F(ObjectTest, TypesWithoutCompareOrderByAddress) {
  Ref<> a = make_bare();
  Ref<> b = make_bare();
  int ab = compare_objects(a, b);
  int ba = compare_objects(b, a);
  EXPECT_NE(ab, 0);
  EXPECT_EQ(ab, -ba);
  EXPECT_EQ(ab, a.get() < b.get() ? -1 : 1);
}

TEST_F(ObjectTest, ModulesNeverCompareEqual) {
  Ref<> a = make_module("a");
  Ref<> b = make_module("b");
  ASSERT_TRUE(a && b);
  // Two distinct modules must differ, and swapping them must flip the sign. The direction itself
  // is left open here.
  EXPECT_NE(compare_objects(a, b), 0);
  EXPECT_EQ(compare_objects(a, b), -compare_objects(b, a));
}

// --- Hashing ---------------------------------------------------------------

TEST_F(ObjectTest, HashOfObjectWithoutCompareIsItsAddress) {
  // Objects compared by identity are hashed by identity too, which keeps the rule that equal
  // objects have equal hashes.
  Ref<> b = make_bare();
  EXPECT_EQ(hash_of(b), hash_pointer(b.get()));
  Ref<> m = make_module("m");
  EXPECT_EQ(hash_of(m), hash_pointer(m.get()));
}

TEST_F(ObjectTest, ListIsUnhashable) {
  Ref<> l = make_list(0);
  // A hash of -1 is the failure result and comes with an error set. expect_error clears the
  // indicator, so the dictionary check below needs a fresh TypeError of its own.
  EXPECT_EQ(hash_of(l), -1);
  expect_error(TypeError, "unhashable type");
  Ref<> d = make_dict();
  EXPECT_EQ(hash_of(d), -1);
  expect_error(TypeError, "unhashable type");
}

TEST_F(ObjectTest, HashableTypesUseTheirSlot) {
  Ref<> a = S("abc");
  Ref<> b = S("abc");
  // Strings with equal text must hash alike even when made separately, or a dictionary lookup with
  // an equal key would miss the entry.
  EXPECT_EQ(hash_of(a), hash_of(b));
  Ref<> seven = I(7);
  EXPECT_NE(hash_of(seven), -1);
}

TEST_F(ObjectTest, HashPointerIsNeverMinusOne) {
  // The inputs are bit patterns and are not dereferenced. ~0 read as a signed number is -1, and
  // 0xffffffff becomes -1 when cut to 32 bits, so these two would collide with the failure value
  // if hash_pointer did not map them elsewhere.
  for (uintptr_t x : {uintptr_t(0), uintptr_t(0xffffffff), ~uintptr_t(0), uintptr_t(0x12345678)})
    EXPECT_NE(hash_pointer(reinterpret_cast<const void*>(x)), -1);
}

// --- Truth values -----------------------------------------------------------

TEST_F(ObjectTest, TruthTable) {
  struct Case {
    const char* what;
    // The table owns its objects, so they live until the test ends, and a failed constructor shows
    // up as a null handle in the loop.
    Ref<> o;
    int expected;
  };
  // The only element is None, which is false itself. The expected result 1 therefore shows that a
  // container's truth follows its length and not its contents.
  Ref<> full_list = make_list(0);
  list_append(full_list, None);
  Ref<> full_dict = make_dict();
  dict_set_text(full_dict, "k", None);
  // Numbers are false only at zero, so -1 counts as true. Strings and containers go by length, and
  // objects that offer neither a number nor a length, such as the module and the bare object, are
  // true.
  const Case cases[] = {
      {"None", new_none(), 0},
      {"0", make_int(0), 0},
      {"7", make_int(7), 1},
      {"-1", make_int(-1), 1},
      {"0.0", make_float(0.0), 0},
      {"0.5", make_float(0.5), 1},
      {"''", make_string_from_text(""), 0},
      {"'x'", make_string_from_text("x"), 1},
      {"()", make_tuple(0), 0},
      {"[]", make_list(0), 0},
      {"[None]", full_list, 1},
      {"{}", make_dict(), 0},
      {"{k: None}", full_dict, 1},
      {"module", make_module("m"), 1},
      {"bare object", make_bare(), 1},
      {"type object", newref(&IntType), 1},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.o) << c.what;
    EXPECT_EQ(is_true(c.o), c.expected) << c.what;
  }
}

// A type with both a mapping and a sequence table: the mapping decides.
int map_len_zero(Object*) { return 0; }
// Five would make the object true while the mapping's length 0 makes it false, so the answer
// reveals which table was asked.
int seq_len_five(Object*) { return 5; }
// Follows the slot convention for failure: the error is set first, then -1 is returned in place of
// a length.
int seq_len_fail(Object*) {
  error_set_text(ValueError, "length failed");
  return -1;
}
const MappingOps zero_mapping{.map_length = map_len_zero};
const SequenceOps five_sequence{.seq_length = seq_len_five};
const SequenceOps failing_sequence{.seq_length = seq_len_fail};
TypeObject MapSeqType{{.name = "mapseq",
                       .basic_size = sizeof(Object),
                       .destroy = free_object,
                       .sequence = &five_sequence,
                       .mapping = &zero_mapping}};
// Has no mapping table, so the truth test has to reach the failing sequence length.
TypeObject FailLenType{{.name = "faillen",
                        .basic_size = sizeof(Object),
                        .destroy = free_object,
                        .sequence = &failing_sequence}};

TEST_F(ObjectTest, TruthConsultsMappingBeforeSequence) {
  Ref<> o = steal(alloc_object(&MapSeqType));
  // Asking the sequence first would give 1, from the length 5.
  EXPECT_EQ(is_true(o), 0);
}

TEST_F(ObjectTest, TruthPassesErrorsOn) {
  Ref<> o = steal(alloc_object(&FailLenType));
  // The result has three values: 0, 1 and -1 for an error. A caller that tests only for non-zero
  // would take the failure as true.
  EXPECT_EQ(is_true(o), -1);
  expect_error(ValueError, "length failed");
}

// --- Coercion ----------------------------------------------------------------

TEST_F(ObjectTest, CoerceSameTypeTakesReferences) {
  // The values differ so that a and b are separate objects; one shared object would gain two
  // references and break the counts below.
  Ref<> a = I(1000);
  Ref<> b = I(2000);
  Object* v = a;
  Object* w = b;
  int32_t ca = a->refcount, cb = b->refcount;
  // Both pointers are read and written by the call. On success they hold new references, even when
  // nothing was converted, and the caller has to release them, as the two decrefs at the end do.
  ASSERT_EQ(coerce_numbers(&v, &w), 0);
  EXPECT_EQ(v, a.get());
  EXPECT_EQ(w, b.get());
  EXPECT_EQ(a->refcount, ca + 1);
  EXPECT_EQ(b->refcount, cb + 1);
  decref(v);
  decref(w);
}

TEST_F(ObjectTest, CoerceIntAndFloatGivesFloats) {
  Ref<> a = I(3);
  Ref<> b = make_float(0.5);
  // The second pass puts the float on the left, so conversion is checked for either operand order.
  // In both passes v and w start as borrowed pointers.
  for (int swap = 0; swap < 2; ++swap) {
    Object* v = swap ? b.get() : a.get();
    Object* w = swap ? a.get() : b.get();
    ASSERT_EQ(coerce_numbers(&v, &w), 0);
    // The results are new references; steal puts them under handles that release them at the end
    // of each pass.
    Ref<> rv = steal(v);
    Ref<> rw = steal(w);
    EXPECT_TRUE(is_float(rv));
    EXPECT_TRUE(is_float(rw));
    // Selects the operand that began as the int: v in the first pass, w in the second. Its value 3
    // must arrive as 3.0.
    EXPECT_EQ(float_value(swap ? rw : rv), 3.0);
  }
}

TEST_F(ObjectTest, CoerceIntAndLongGivesLongs) {
  Ref<> a = I(3);
  Ref<> b = long_from_int(4);
  Object* v = a;
  Object* w = b;
  ASSERT_EQ(coerce_numbers(&v, &w), 0);
  Ref<> rv = steal(v);
  Ref<> rw = steal(w);
  // The int is widened to a long. The long is not narrowed, which could lose digits for larger
  // values.
  EXPECT_TRUE(is_long(rv));
  EXPECT_TRUE(is_long(rw));
}

TEST_F(ObjectTest, CoercionFailure) {
  Ref<> a = I(3);
  Ref<> b = S("x");
  Object* v = a;
  Object* w = b;
  EXPECT_EQ(coerce_numbers(&v, &w), -1);
  // After a failure v still holds the original borrowed pointer, so the test has nothing to
  // release.
  EXPECT_EQ(v, a.get());
  expect_error(TypeError, "number coercion failed");
}

// --- Attributes ----------------------------------------------------------------

TEST_F(ObjectTest, AttributeErrors) {
  Ref<> s = S("abc");
  EXPECT_FALSE(get_attribute(s, "foo"));
  expect_error(AttributeError, "attribute-less object");
  // A null value asks for deletion. It shares one message with assignment, while reading a missing
  // attribute raises AttributeError instead of TypeError.
  EXPECT_EQ(set_attribute(s, "foo", nullptr), -1);
  expect_error(TypeError, "attribute-less object (assign or del)");
  EXPECT_EQ(set_attribute(s, "foo", None), -1);
  expect_error(TypeError, "attribute-less object (assign or del)");
  // Lists can be read (methods) but not written.
  Ref<> l = make_list(0);
  EXPECT_EQ(set_attribute(l, "foo", None), -1);
  expect_error(TypeError, "object has read-only attributes");
  Ref<> name = S("foo");
  // The variants that take the name as a string object must report the same errors as those that
  // take C text.
  EXPECT_EQ(set_attribute_obj(l, name, None), -1);
  expect_error(TypeError, "object has read-only attributes");
  EXPECT_FALSE(get_attribute_obj(s, name));
  expect_error(AttributeError, "attribute-less object");
}

TEST_F(ObjectTest, ModuleAttributesThroughBothForms) {
  Ref<> m = make_module("m");
  Ref<> v = I(42);
  ASSERT_EQ(set_attribute(m, "x", v), 0);
  Ref<> got = get_attribute(m, "x");
  ASSERT_TRUE(got);
  EXPECT_EQ(got.get(), v.get());
  Ref<> name = S("x");
  // The attribute was stored under C text and is read with a string object, so both forms must
  // reach the same key and return the very object that was stored.
  Ref<> got2 = get_attribute_obj(m, name);
  EXPECT_EQ(got2.get(), v.get());
}

// --- The type "type" and None ------------------------------------------------

TEST_F(ObjectTest, TypeObjects) {
  EXPECT_EQ(IntType.type, &TypeType);
  // The type of types is its own type, which ends the chain of type pointers.
  EXPECT_EQ(TypeType.type, &TypeType);
  EXPECT_EQ(NoneType.type, &TypeType);
  EXPECT_EQ(text_of(to_repr(&IntType).get()), "<type 'int'>");
  EXPECT_EQ(text_of(to_repr(&TypeType).get()), "<type 'type'>");
  EXPECT_EQ(text_of(get_attribute(&IntType, "__name__").get()), "int");
  EXPECT_EQ(text_of(get_attribute(&StringType, "__name__").get()), "string");
  EXPECT_EQ(text_of(get_attribute(&TypeType, "__doc__").get()),
            "Define the behaviour of a particular type of object.");
  // A type without documentation answers None instead of raising.
  Ref<> doc = get_attribute(&NoneType, "__doc__");
  EXPECT_EQ(doc.get(), None);
  Ref<> members = get_attribute(&ListType, "__members__");
  ASSERT_TRUE(members && is_list(members));
  ASSERT_EQ(list_len(members), 2);
  EXPECT_EQ(text_of(list_item(members, 0)), "__doc__");
  EXPECT_EQ(text_of(list_item(members, 1)), "__name__");
  EXPECT_FALSE(get_attribute(&IntType, "spam"));
  // The message of the AttributeError is just the name that was not found.
  expect_error(AttributeError, "spam");
}

TEST_F(ObjectTest, LongTypeNamesAreCutInRepr) {
  static char long_name[200];
  // The 150 characters fit into the 200-byte buffer, so snprintf cuts nothing and the limit of 80
  // seen below comes from the repr.
  std::string n(150, 'n');
  std::snprintf(long_name, sizeof long_name, "%s", n.c_str());
  TypeObject t{{.name = long_name, .basic_size = sizeof(Object)}};
  EXPECT_EQ(text_of(to_repr(&t)), "<type '" + std::string(80, 'n') + "'>");
}

TEST_F(ObjectTest, NoneObject) {
  EXPECT_EQ(none_object.type, &NoneType);
  EXPECT_STREQ(NoneType.name, "None");
  EXPECT_EQ(text_of(to_repr(None)), "None");
  EXPECT_EQ(text_of(to_str(None)), "None");
  // none_object is a named object and not an allocation, so its type offers no slot to destroy it.
  EXPECT_EQ(NoneType.destroy, nullptr);
}

// --- Representation, str and printing ----------------------------------------------

TEST_F(ObjectTest, ReprAndStr) {
  EXPECT_EQ(text_of(to_repr(nullptr)), "<NULL>");
  EXPECT_EQ(text_of(to_str(nullptr)), "<NULL>");
  Ref<> s = S("hi");
  Ref<> same = to_str(s);
  // str of a string returns the same object with a new reference, not a copy.
  EXPECT_EQ(same.get(), s.get());
  EXPECT_EQ(text_of(to_repr(s)), "'hi'");
  Ref<> twelve = I(12);
  EXPECT_EQ(text_of(to_str(twelve)), "12");
  Ref<> b = make_bare();
  EXPECT_EQ(text_of(to_repr(b)), "<bare object at " + hex_address(b.get()) + ">");
}

// Breaks the rule that a repr slot returns a string, so that print_object has to detect it.
Ref<> int_repr_slot(Object*) { return make_int(1); }
TypeObject BadReprType{{.name = "badrepr",
                        .basic_size = sizeof(Object),
                        .destroy = free_object,
                        .repr = int_repr_slot}};

TEST_F(ObjectTest, PrintObjectForms) {
  // Printing null writes "<nil>", while to_repr gives "<NULL>" for it.
  EXPECT_EQ(printed([](FILE* fp) { return print_object(nullptr, fp, 0); }), "<nil>");

  // A stack object with count 0 stands for one that is already dead. It must be reported by count
  // and address only, and no reference to it may be taken and dropped, since that would run
  // free_object on stack memory.
  Object dead{0, &BareType};
  EXPECT_EQ(printed([&](FILE* fp) { return print_object(&dead, fp, 0); }),
            "<refcnt 0 at " + hex_address(&dead) + ">");

  Ref<> b = make_bare();
  EXPECT_EQ(printed([&](FILE* fp) { return print_object(b, fp, 0); }),
            "<bare object at " + hex_address(b.get()) + ">");

  // Type "type" has no print slot: repr is written.
  EXPECT_EQ(printed([](FILE* fp) { return print_object(&IntType, fp, 0); }), "<type 'int'>");

  Ref<> s = S("it's");
  // With PRINT_RAW the text is written as it is, without the quotes that to_repr adds.
  EXPECT_EQ(printed([&](FILE* fp) { return print_object(s, fp, PRINT_RAW); }), "it's");
}

TEST_F(ObjectTest, PrintRejectsNonStringRepr) {
  Ref<> o = steal(alloc_object(&BadReprType));
  int r = 0;
  // The written text is ignored. The status comes back through r, which starts at 0 so that -1 can
  // only come from print_object.
  printed([&](FILE* fp) { return print_object(o, fp, 0); }, &r);
  EXPECT_EQ(r, -1);
  expect_error(TypeError, "repr not string");
}

TEST_F(ObjectTest, PrintReportsStreamErrors) {
  FILE* fp = std::fopen("/dev/null", "r");  // writes fail on a read-only stream
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(print_object(&IntType, fp, 0), -1);
  EXPECT_EQ(std::ferror(fp), 0) << "stream error indicator must be cleared";
  std::fclose(fp);
  Object* type = nullptr;
  // take_error drops its own reference to the type, but the pointer stays usable for the
  // comparison because the global IOError keeps the exception alive.
  coretest::take_error(&type);
  EXPECT_EQ(type, IOError);
}

// --- Callability --------------------------------------------------------------

Ref<> dummy_native(Object*, Object*) { return new_none(); }
// The entry lives at namespace scope because make_builtin receives its address. Its function is
// not called, since is_callable only asks whether a call is possible.
const MethodEntry dummy_entry{"dummy", dummy_native, 0, nullptr};

TEST_F(ObjectTest, Callability) {
  EXPECT_EQ(is_callable(nullptr), 0);
  Ref<> one = I(1);
  Ref<> text = S("f");
  EXPECT_EQ(is_callable(one), 0);
  EXPECT_EQ(is_callable(text), 0);
  EXPECT_EQ(is_callable(None), 0);
  Ref<> f = make_builtin(&dummy_entry, nullptr);
  ASSERT_TRUE(f);
  EXPECT_EQ(is_callable(f), 1);
}

// --- Class instances --------------------------------------------------------------

// Native stand-ins for special methods stored in a class dictionary: a
// built-in found in a class is not bound, so it receives just the operands.
Ref<> cmp_always_less(Object*, Object*) { return make_int(-5); }
// A string is no valid comparison result; the comparison has to drop it and find an order in
// another way.
Ref<> cmp_not_int(Object*, Object*) { return make_string_from_text("x"); }
Ref<> str_text(Object*, Object*) { return make_string_from_text("from __str__"); }
const MethodEntry cmp_less_entry{"__cmp__", cmp_always_less, ARGS_AS_TUPLE, nullptr};
const MethodEntry cmp_not_int_entry{"__cmp__", cmp_not_int, ARGS_AS_TUPLE, nullptr};
const MethodEntry str_entry{"__str__", str_text, ARGS_AS_TUPLE, nullptr};
// Reuses str_text, because the test asks only whether __call__ exists and does not call it.
const MethodEntry call_entry{"__call__", str_text, ARGS_AS_TUPLE, nullptr};

// A class whose dictionary holds `entry` (if any) under its name.
Ref<> make_test_class(const MethodEntry* entry) {
  Ref<> bases = make_tuple(0);
  Ref<> dict = make_dict();
  if (entry) {
    Ref<> f = make_builtin(entry, nullptr);
    // EXPECT is needed here: the ASSERT macros return void and do not compile in a function that
    // returns a value.
    EXPECT_TRUE(f);
    dict_set_text(dict, entry->name, f);
  }
  Ref<> name = make_string_from_text("C");
  return new_class(bases, dict, name);
}

Ref<> make_test_instance(Object* cls) {
  Ref<> args = make_tuple(0);
  return new_instance(cls, args, nullptr);
}

TEST_F(ObjectTest, InstancesWithoutCmpOrderByAddress) {
  Ref<> cls = make_test_class(nullptr);
  ASSERT_TRUE(cls);
  Ref<> a = make_test_instance(cls);
  Ref<> b = make_test_instance(cls);
  ASSERT_TRUE(a && b);
  int ab = compare_objects(a, b);
  EXPECT_EQ(ab, a.get() < b.get() ? -1 : 1);
  EXPECT_EQ(compare_objects(b, a), -ab);
  EXPECT_EQ(compare_objects(a, a), 0);
  Ref<> five = I(5);
  int ai = compare_objects(a, five);
  // Without __cmp__ the order between an instance and an int is unspecified here, but it may not
  // be 0 and has to flip when the operands are swapped.
  EXPECT_NE(ai, 0);
  EXPECT_EQ(compare_objects(five, a), -ai) << "a non-instance on the left negates";
  EXPECT_EQ(error_current(), nullptr) << "comparison never leaves an error";
}

TEST_F(ObjectTest, InstanceCmpResultIsNormalised) {
  Ref<> cls = make_test_class(&cmp_less_entry);
  ASSERT_TRUE(cls);
  Ref<> a = make_test_instance(cls);
  Ref<> five = I(5);
  ASSERT_TRUE(a);
  // __cmp__ returns -5, which is reduced to -1. With the instance on the right the same method
  // still decides and its answer is negated, giving 1.
  EXPECT_EQ(compare_objects(a, five), -1);
  EXPECT_EQ(compare_objects(five, a), 1);
  Ref<> odd = make_test_class(&cmp_not_int_entry);
  Ref<> o = make_test_instance(odd);
  ASSERT_TRUE(o);
  // The string returned by __cmp__ is unusable, so the address order applies and the resulting
  // error is dropped.
  EXPECT_EQ(compare_objects(o, five), o.get() < five.get() ? -1 : 1);
  EXPECT_EQ(error_current(), nullptr);
}

TEST_F(ObjectTest, InstanceStrAndCall) {
  Ref<> plain = make_test_class(nullptr);
  Ref<> with_str = make_test_class(&str_entry);
  Ref<> with_call = make_test_class(&call_entry);
  ASSERT_TRUE(plain && with_str && with_call);
  Ref<> p = make_test_instance(plain);
  Ref<> s = make_test_instance(with_str);
  Ref<> c = make_test_instance(with_call);
  ASSERT_TRUE(p && s && c);
  EXPECT_EQ(text_of(to_str(s)), "from __str__");
  Ref<> ps = to_str(p);
  Ref<> pr = to_repr(p);
  EXPECT_EQ(text_of(ps), text_of(pr)) << "no __str__: the repr is used";
  EXPECT_EQ(error_current(), nullptr);
  // A class is callable because calling it makes an instance. An instance is callable only if
  // __call__ is found, and a failed search must not leave its AttributeError behind.
  EXPECT_EQ(is_callable(plain), 1);
  EXPECT_EQ(is_callable(p), 0);
  EXPECT_EQ(error_current(), nullptr);
  EXPECT_EQ(is_callable(c), 1);
}

// --- Allocation ---------------------------------------------------------------

TEST_F(ObjectTest, AllocationSetsHeader) {
  Object* o = alloc_object(&BareType);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->refcount, 1);
  EXPECT_EQ(o->type, &BareType);
  decref(o);
  VarObject* v = alloc_var_object(&StringType, 10);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->size, 10);
  // Frees the memory directly, so StringType's destroy slot does not see a string whose contents
  // were not filled in.
  free_object(v);
}

TEST_F(ObjectTest, ImpossibleSizesRaiseMemoryError) {
  // 2^40 items of eight bytes would take 8 TiB. Cut to 32 bits the count would be 0 and the
  // allocation could wrongly succeed, so the size has to be checked at full width.
  EXPECT_EQ(alloc_var_object(&TupleType, int64_t(1) << 40), nullptr);
  expect_error(MemoryError, nullptr);
  EXPECT_EQ(alloc_var_object(&TupleType, -1), nullptr);
  Object* type = nullptr;
  coretest::take_error(&type);
  EXPECT_NE(type, nullptr);
}

TEST_F(ObjectTest, RecursionGuardMessage) {
  EXPECT_TRUE(raise_native_recursion());
  expect_error(RuntimeError, "Maximum recursion depth exceeded");
  {
    // The guard counts one native level for as long as it lives; leaving the block must bring
    // native_depth back to 0.
    RecursionGuard g;
    EXPECT_FALSE(g.failed());
    EXPECT_EQ(native_depth, 1);
  }
  EXPECT_EQ(native_depth, 0);
}

// --- Deferred release of deep nesting ----------------------------------------------

// A chain link that owns the next link; destroys are counted.
struct Link : Object {
  Object* next;
};
int64_t links_destroyed = 0;
void link_destroy(Object* o) {
  ++links_destroyed;
  // The successor has to be read before free_object, after which the link's memory is gone. The
  // xdecref can destroy that successor in turn, so without deferral each link would add native
  // stack frames.
  Object* next = static_cast<Link*>(o)->next;
  free_object(o);
  xdecref(next);
}
TypeObject LinkType{{.name = "link", .basic_size = sizeof(Link), .destroy = link_destroy}};

TEST_F(ObjectTest, DeepChainReleaseUsesBoundedStack) {
  constexpr int64_t N = 1000000;
  links_destroyed = 0;
  Object* head = nullptr;
  for (int64_t i = 0; i < N; ++i) {
    Link* l = alloc<Link>(&LinkType);
    ASSERT_NE(l, nullptr);
    // The new link takes over the reference that head held. Every link thus has a count of 1, and
    // one decref of the last head releases the whole chain.
    l->next = head;
    head = l;
  }
  decref(head);
  // The count must be complete as soon as decref returns, so no deferred link may be left waiting.
  EXPECT_EQ(links_destroyed, N);
}

TEST_F(ObjectTest, DeepNestedListsRelease) {
  constexpr int N = 1000000;
  Ref<> inner = make_list(0);
  ASSERT_TRUE(inner);
  for (int i = 0; i < N; ++i) {
    Ref<> outer = make_list(0);
    ASSERT_TRUE(outer);
    // list_append adds its own reference, and the move below drops the local one. Each nested list
    // therefore ends with its container as sole owner.
    ASSERT_EQ(list_append(outer, inner), 0);
    inner = std::move(outer);
  }
  inner.reset();  // must not overflow the native stack
  SUCCEED();
}

TEST_F(ObjectTest, DeepNestedTuplesRelease) {
  constexpr int N = 1000000;
  Ref<> inner = make_tuple(0);
  for (int i = 0; i < N; ++i) {
    Ref<> outer = make_tuple(1);
    ASSERT_TRUE(outer);
    // Here the reference is moved into the slot, so inner is empty until the next line refills it
    // and no count is raised on the way.
    tuple_set(outer, 0, std::move(inner));
    inner = std::move(outer);
  }
  inner.reset();
  SUCCEED();
}

}  // namespace
}  // namespace quelm
