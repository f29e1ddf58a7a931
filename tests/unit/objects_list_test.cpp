// Unit tests of lists: capacity rounding, item and slice stores, the
// methods and their messages, order and representation, and sorting with
// and without a comparison function, including comparison functions that
// answer inconsistently, fail, or change the list while it is sorted.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/memory.h"
#include "objects_container_support.h"

namespace quelm::containertest {
namespace {

using ListTest = ContainerTest;

// Reads the items as plain integers without checking them, so it suits only lists whose slots are
// filled and hold ints.
std::vector<int> ints_of(Object* l) {
  std::vector<int> v;
  for (int i = 0; i < list_len(l); ++i) v.push_back(int_value(list_item(l, i)));
  return v;
}

// Number of slots the item array has room for, as opposed to list_len, which counts those in use.
// The cast is unchecked, so the argument must be a list.
int capacity(Object* l) { return static_cast<ListObject*>(l)->allocated; }

// A new list has exactly the requested room, and its slots are null until the caller fills them.
// With size 0 there is no item array at all.
TEST_F(ListTest, MakeListHasExactSize) {
  Ref<> l = make_list(3);
  ASSERT_TRUE(l);
  EXPECT_EQ(list_size(l), 3);
  EXPECT_EQ(capacity(l), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(list_item(l, i), nullptr);
  Ref<> e = make_list(0);
  EXPECT_EQ(static_cast<ListObject*>(e.get())->items, nullptr);
  EXPECT_FALSE(make_list(-1));
  expect_error(SystemError, nullptr);
}

// Capacity is the count rounded up, to a multiple of 10 below 500 and to a multiple of 100 above
// it: 11 gives 20, 499 gives 500, 501 gives 600, and 1234 gives 1300.
TEST_F(ListTest, CapacityRounding) {
  // {count after the append, capacity}
  const std::pair<int, int> cases[] = {{1, 10},   {9, 10},   {10, 10},  {11, 20},
                                       {20, 20},  {21, 30},  {499, 500}, {500, 500},
                                       {501, 600}, {600, 600}, {601, 700}, {1234, 1300}};
  Ref<> l = make_list(0);
  Ref<> x = I(0);
  int count = 0;
  for (auto [n, cap] : cases) {
    // Appends one at a time up to the count of the row, so the list passes through the sizes in
    // between and is not resized in one jump. The rows must therefore be in ascending order.
    while (count < n) {
      ASSERT_EQ(list_append(l, x), 0);
      ++count;
    }
    EXPECT_EQ(capacity(l), cap) << "count " << n;
  }
  // Shrinking by deletion gives memory back in the same steps.
  ASSERT_EQ(list_set_slice(l, 0, 1234 - 15, nullptr), 0);
  // 1234 - 1219 leaves 15 items, which round up to 20.
  EXPECT_EQ(list_size(l), 15);
  EXPECT_EQ(capacity(l), 20);
  ASSERT_EQ(list_set_slice(l, 0, 15, nullptr), 0);
  // An emptied list keeps no room, so the next append starts again at 10.
  EXPECT_EQ(capacity(l), 0);
  ASSERT_EQ(list_append(l, x), 0);
  EXPECT_EQ(capacity(l), 10);
}

// Rounding starts with the first growth: the list has room for exactly 3, and the fourth item
// raises that to 10.
TEST_F(ListTest, GrowthFromExactSize) {
  Ref<> l = make_list(3);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(list_set(l, i, I(i)), 0);
  Ref<> x = I(9);
  ASSERT_EQ(list_append(l, x), 0);
  EXPECT_EQ(capacity(l), 10);
  EXPECT_EQ(ints_of(l), (std::vector<int>{0, 1, 2, 9}));
}

TEST_F(ListTest, FailedGrowthLeavesListUnchanged) {
  // Ten items fill the capacity of 10, so the eleventh has to allocate.
  Ref<> l = int_list({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  Ref<> x = I(11);
  // Armed after the list and the new item exist, so the failure falls on the growth inside
  // list_append. It is switched off again right after the call, before the checks that follow can
  // allocate.
  mem_fail_after(1);
  EXPECT_EQ(list_append(l, x), -1);
  mem_fail_after(0);
  expect_error(MemoryError, nullptr);
  EXPECT_EQ(ints_of(l), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(ListTest, GetSetErrors) {
  Ref<> l = int_list({1, 2});
  EXPECT_EQ(list_get(l, 2), nullptr);
  // The first message is kept in a reference of its own until the second has been taken. Were it
  // released in between, a new message could get the same address and the identity check would
  // prove nothing.
  Ref<> type, value1, tb;
  error_take(&type, &value1, &tb);
  EXPECT_EQ(type.get(), IndexError);
  EXPECT_EQ(text_of(value1), "list index out of range");
  EXPECT_EQ(list_get(l, -1), nullptr);
  Ref<> value2;
  error_take(&type, &value2, &tb);
  EXPECT_EQ(value1.get(), value2.get()) << "the message object is made once";
  EXPECT_EQ(list_set(l, 2, I(0)), -1);
  expect_error(IndexError, "list assignment index out of range");
  // Passing something other than a list, or a null item, to these functions is an error of the
  // calling C++ code, hence SystemError. Bad indexes are IndexError, through the functions and
  // through the slots alike.
  Ref<> t = int_tuple({1});
  EXPECT_EQ(list_size(t), -1);
  expect_error(SystemError, nullptr);
  Ref<> one = I(1);
  EXPECT_EQ(list_append(t, one), -1);
  expect_error(SystemError, nullptr);
  EXPECT_EQ(list_insert(l, 0, nullptr), -1);
  expect_error(SystemError, nullptr);
  const SequenceOps* sq = ListType.sequence;
  EXPECT_EQ(sq->seq_set_item(l, 5, one), -1);
  expect_error(IndexError, "list assignment index out of range");
  EXPECT_FALSE(sq->seq_item(l, 2));
  expect_error(IndexError, "list index out of range");
}

// Positions out of range are moved to the nearest end. From [1, 2, 3], -5 puts 10 in front, 100
// puts 20 at the end, and position 2 then counts in the list as it has become, so 30 lands between
// 1 and 2.
TEST_F(ListTest, InsertClamps) {
  Ref<> l = int_list({1, 2, 3});
  Ref<> a = I(10), b = I(20), c = I(30);
  ASSERT_EQ(list_insert(l, -5, a), 0);
  ASSERT_EQ(list_insert(l, 100, b), 0);
  ASSERT_EQ(list_insert(l, 2, c), 0);
  EXPECT_EQ(ints_of(l), (std::vector<int>{10, 1, 30, 2, 3, 20}));
}

TEST_F(ListTest, ItemStoreAndDelete) {
  const SequenceOps* sq = ListType.sequence;
  Ref<> l = int_list({1, 2, 3});
  Ref<> x = I(7);
  ASSERT_EQ(sq->seq_set_item(l, 1, x), 0);
  EXPECT_EQ(ints_of(l), (std::vector<int>{1, 7, 3}));
  // A null value means deletion, and the later items move down by one.
  ASSERT_EQ(sq->seq_set_item(l, 0, nullptr), 0);
  EXPECT_EQ(ints_of(l), (std::vector<int>{7, 3}));
}

// Bounds are clamped to the list, and a high bound below the low one is raised to it: 4:2 removes
// nothing and inserts 7 before the item at position 4.
TEST_F(ListTest, SliceAssignment) {
  struct Case {
    int lo, hi;
    std::vector<int> with;
    bool del;
    std::vector<int> expect;
  } cases[] = {
      {1, 3, {}, true, {0, 3, 4}},
      {1, 3, {9, 9, 9}, false, {0, 9, 9, 9, 3, 4}},
      {-5, 1, {8}, false, {8, 1, 2, 3, 4}},
      {4, 2, {7}, false, {0, 1, 2, 3, 7, 4}},
      {10, 20, {5, 6}, false, {0, 1, 2, 3, 4, 5, 6}},
      {0, 5, {}, false, {}},
  };
  for (const Case& c : cases) {
    Ref<> l = int_list({0, 1, 2, 3, 4});
    Ref<> v = make_list(0);
    for (int x : c.with) {
      Ref<> xi = I(x);
      list_append(v, xi);
    }
    // Null deletes the slice. An empty list as replacement has the same effect, as the last row
    // shows by clearing the list.
    ASSERT_EQ(list_set_slice(l, c.lo, c.hi, c.del ? nullptr : v.get()), 0);
    EXPECT_EQ(ints_of(l), c.expect) << c.lo << ":" << c.hi;
  }
  Ref<> l = int_list({1, 2});
  Ref<> t = int_tuple({1});
  EXPECT_EQ(list_set_slice(l, 0, 1, t), -1);
  expect_error(TypeError, "illegal argument type for built-in operation");
}

// The replacement has to be read as it was before the store, since the list is both source and
// target: [1], then the old [1, 2, 3, 4], then [4]. Reading while items move would pick up shifted
// values.
TEST_F(ListTest, SliceAssignmentOfItself) {
  Ref<> l = int_list({1, 2, 3, 4});
  ASSERT_EQ(list_set_slice(l, 1, 3, l), 0);
  EXPECT_EQ(ints_of(l), (std::vector<int>{1, 1, 2, 3, 4, 4}));
}

TEST_F(ListTest, SlicesConcatRepeat) {
  const SequenceOps* sq = ListType.sequence;
  Ref<> l = int_list({1, 2, 3});
  Ref<> whole = list_slice(l, -1, 10);
  // Even a slice covering the whole list is a new object, because lists can change and a shared
  // result would change with the original.
  EXPECT_NE(whole.get(), l.get());
  EXPECT_EQ(R(whole), "[1, 2, 3]");
  EXPECT_EQ(R(list_slice(l, 2, 1)), "[]");
  EXPECT_EQ(R(sq->seq_concat(l, l)), "[1, 2, 3, 1, 2, 3]");
  Ref<> t = int_tuple({});
  EXPECT_FALSE(sq->seq_concat(l, t));
  expect_error(TypeError, "illegal argument type for built-in operation");
  EXPECT_EQ(R(sq->seq_repeat(l, 2)), "[1, 2, 3, 1, 2, 3]");
  Ref<> zero = sq->seq_repeat(l, 0);
  Ref<> zero2 = sq->seq_repeat(l, -3);
  EXPECT_EQ(R(zero), "[]");
  // The same rule for empty results: two repeats of nothing are two distinct lists.
  EXPECT_NE(zero.get(), zero2.get());
  // 3 * 0x40000000 is 3221225472 items, more than an int32 can count, so the size must be checked
  // before it wraps.
  EXPECT_FALSE(sq->seq_repeat(l, 0x40000000));
  expect_error(MemoryError, nullptr);
  EXPECT_EQ(R(list_to_tuple(l)), "(1, 2, 3)");
  EXPECT_FALSE(list_to_tuple(t));
  expect_error(SystemError, nullptr);
}

TEST_F(ListTest, ReprPrintCompare) {
  EXPECT_EQ(R(list_of({I(1), S("a")})), "[1, 'a']");
  Ref<> nested = list_of({int_list({}), int_tuple({1}), list_of({S("x"), int_list({2})})});
  EXPECT_EQ(R(nested), "[[], (1,), ['x', [2]]]");
  EXPECT_EQ(printed(nested), "[[], (1,), ['x', [2]]]");
  EXPECT_EQ(printed(list_of({S("q")}), PRINT_RAW), "['q']");
  // When one list is a prefix of the other, the answer is the difference of the lengths, here 4 -
  // 2 = 2. Otherwise the first unequal items decide, and [1, 5] comes before the shorter [2].
  EXPECT_EQ(CMP(int_list({1, 2, 3, 4}), int_list({1, 2})), 2);
  EXPECT_EQ(CMP(int_list({1, 2}), int_list({1, 2, 3})), -1);
  EXPECT_EQ(CMP(int_list({}), int_list({})), 0);
  EXPECT_LT(CMP(int_list({1, 5}), int_list({2})), 0);
  EXPECT_EQ(H(int_list({})), -1);
  expect_error(TypeError, "unhashable type");
}

// Nesting of 100000 levels must end in an error instead of exhausting the C++ stack. Each round
// wraps the current list in a new one, which holds its own reference, so l can be replaced by the
// outer list. Releasing both chains at the end goes through the same depth.
TEST_F(ListTest, DeepNestingReprRaisesRuntimeError) {
  Ref<> l = make_list(0);
  for (int i = 0; i < 100000; ++i) {
    Ref<> outer = make_list(0);
    ASSERT_EQ(list_append(outer, l), 0);
    l = std::move(outer);
  }
  EXPECT_EQ(R(l), "<error>");
  expect_error(RuntimeError, "Maximum recursion depth exceeded");
  Ref<> l2 = make_list(0);
  for (int i = 0; i < 100000; ++i) {
    Ref<> outer = make_list(0);
    ASSERT_EQ(list_append(outer, l2), 0);
    l2 = std::move(outer);
  }
  // The second chain shares no list with the first, so the comparison has to descend level by
  // level. Its return value means nothing here; only the error counts.
  compare_objects(l, l2);
  expect_error(RuntimeError, "Maximum recursion depth exceeded");
}

TEST_F(ListTest, SelfContainingListReprFails) {
  Ref<> l = int_list({1});
  // The list now holds a reference to itself, so its count cannot reach zero until the slice
  // deletion below removes that item.
  ASSERT_EQ(list_append(l, l), 0);
  EXPECT_EQ(R(l), "<error>");
  expect_error(RuntimeError, "Maximum recursion depth exceeded");
  ASSERT_EQ(list_set_slice(l, 0, 2, nullptr), 0);  // break the cycle
}

// --- methods -----------------------------------------------------------------

TEST_F(ListTest, AppendMethod) {
  Ref<> l = int_list({});
  Ref<> one = I(1);
  Ref<> r = call_method(l, "append", one);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.get(), None);
  Ref<> args = int_tuple({1, 2});
  // A tuple argument is appended as one item, not unpacked into two.
  ASSERT_TRUE(call_method(l, "append", args));
  EXPECT_EQ(R(l), "[1, (1, 2)]");
  EXPECT_FALSE(call_method(l, "append", nullptr));
  expect_error(TypeError, "function requires at least one argument");
}

// The arguments come as one tuple of position and item, and positions are clamped as in
// list_insert. A single integer is not such a pair.
TEST_F(ListTest, InsertMethod) {
  Ref<> l = int_list({1, 2});
  Ref<> front = int_tuple({-5, 0});
  Ref<> back = int_tuple({100, 3});
  ASSERT_TRUE(call_method(l, "insert", front));
  ASSERT_TRUE(call_method(l, "insert", back));
  EXPECT_EQ(ints_of(l), (std::vector<int>{0, 1, 2, 3}));
  Ref<> bad = I(1);
  EXPECT_FALSE(call_method(l, "insert", bad));
  expect_error(TypeError, nullptr);
}

TEST_F(ListTest, CountIndexRemove) {
  Ref<> l = int_list({1, 2, 1, 3});
  Ref<> one = I(1), three = I(3), nine = I(9);
  Ref<> n = call_method(l, "count", one);
  ASSERT_TRUE(n);
  EXPECT_EQ(int_value(n), 2);
  Ref<> i = call_method(l, "index", three);
  ASSERT_TRUE(i);
  EXPECT_EQ(int_value(i), 3);
  EXPECT_FALSE(call_method(l, "index", nine));
  expect_error(ValueError, "list.index(x): x not in list");
  // Only the first match goes: [1, 2, 1, 3] becomes [2, 1, 3].
  ASSERT_TRUE(call_method(l, "remove", one));
  EXPECT_EQ(ints_of(l), (std::vector<int>{2, 1, 3}));
  EXPECT_FALSE(call_method(l, "remove", nine));
  expect_error(ValueError, "list.remove(x): x not in list");
  for (const char* m : {"count", "index", "remove"}) {
    EXPECT_FALSE(call_method(l, m, nullptr)) << m;
    expect_error(TypeError, "illegal argument type for built-in operation");
  }
}

TEST_F(ListTest, ReverseMethod) {
  Ref<> l = int_list({1, 2, 3, 4, 5});
  ASSERT_TRUE(call_method(l, "reverse", nullptr));
  EXPECT_EQ(ints_of(l), (std::vector<int>{5, 4, 3, 2, 1}));
  Ref<> one = I(1);
  EXPECT_FALSE(call_method(l, "reverse", one));
  expect_error(TypeError, "illegal argument type for built-in operation");
  Ref<> e = int_list({});
  EXPECT_EQ(list_reverse(e), 0);
}

// The names are expected in alphabetical order, so a new method has to be added at its sorted
// place. For an unknown attribute the message is just the name.
TEST_F(ListTest, MethodNamesAndMissingMethod) {
  Ref<> l = int_list({});
  EXPECT_EQ(R(get_attribute(l, "__methods__")),
            "['append', 'count', 'index', 'insert', 'remove', 'reverse', 'sort']");
  EXPECT_FALSE(get_attribute(l, "push"));
  expect_error(AttributeError, "push");
}

// --- sorting -----------------------------------------------------------------

std::vector<int> sorted_copy(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Each integer is released at the end of its round, so the list has to keep its own reference.
Ref<> list_from(const std::vector<int>& v) {
  Ref<> l = make_list(0);
  for (int x : v) {
    Ref<> xi = I(x);
    list_append(l, xi);
  }
  return l;
}

// Gives the same numbers for the same seed on each run, which makes failures repeatable. The
// unsigned arithmetic wraps without undefined behavior, the shift drops the weakly varying low
// bits, and the results lie between -500 and 499.
std::vector<int> pseudo_random(int n, uint32_t seed) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    v.push_back(int((seed >> 8) % 1000) - 500);
  }
  return v;
}

TEST_F(ListTest, SortPlain) {
  for (int n : {0, 1, 2, 3, 15, 16, 17, 33, 100, 1000}) {
    std::vector<int> v = pseudo_random(n, uint32_t(n) + 7);
    Ref<> l = list_from(v);
    ASSERT_EQ(list_sort(l), 0) << n;
    EXPECT_EQ(ints_of(l), sorted_copy(v)) << n;
  }
  Ref<> mixed = list_of({S("b"), I(3), S("a"), I(-1)});
  ASSERT_EQ(list_sort(mixed), 0);
  EXPECT_EQ(R(mixed), "[-1, 3, 'a', 'b']");  // ints before strings
  Ref<> t = int_tuple({});
  EXPECT_EQ(list_sort(t), -1);
  expect_error(SystemError, nullptr);
}

TEST_F(ListTest, SortMethodWithoutFunction) {
  Ref<> l = int_list({3, 1, 2});
  Ref<> r = call_method(l, "sort", nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.get(), None);
  EXPECT_EQ(ints_of(l), (std::vector<int>{1, 2, 3}));
}

// Comparison functions, called through call_object as built-ins.
int cmp_calls = 0;
// State of the pseudo-random answers. It carries over between tests unless a test sets it.
uint32_t cmp_seed = 1;
Object* cmp_target = nullptr;  // list changed by the mutating function
int cmp_added = 0;             // items it has stored there since the last clear

// The larger number is to come first. The answers -5 and 7 are deliberately not -1 and 1, so a
// sort that looked at more than the sign would go wrong.
Ref<> reverse_answer(Object* args) {
  int a = int_value(tuple_item(args, 0)), b = int_value(tuple_item(args, 1));
  return make_int(a > b ? -5 : a < b ? 7 : 0);
}

Ref<> cmp_reverse(Object*, Object* args) {
  ++cmp_calls;
  return reverse_answer(args);
}

// Answers -1, 0 or 1 without looking at the arguments, so the same pair can be ordered differently
// each time.
Ref<> cmp_random(Object*, Object* args) {
  ++cmp_calls;
  cmp_seed = cmp_seed * 1103515245u + 12345u;
  return make_int(int((cmp_seed >> 16) % 3) - 1);
}

Ref<> cmp_string(Object*, Object*) { return make_string_from_text("no"); }

// A null result with an error set is how a built-in reports failure.
Ref<> cmp_raise(Object*, Object*) {
  error_set_text(ValueError, "boom");
  return nullptr;
}

// Answers five times and fails at the sixth call, provided cmp_calls was set to 0 before the sort.
Ref<> cmp_raise_later(Object*, Object* args) {
  if (++cmp_calls > 5) {
    error_set_text(ValueError, "late boom");
    return nullptr;
  }
  return reverse_answer(args);
}

// Changes the list while it is being sorted. The sort has to work on items it has taken out of the
// list, so at each call the list may hold only what earlier calls stored there, and cmp_added
// tracks that number.
Ref<> cmp_mutating(Object*, Object* args) {
  ++cmp_calls;
  // The list under sort looks empty; fill it, empty it, fill it again.
  if (list_len(cmp_target) != cmp_added)
    ADD_FAILURE() << "list under sort holds " << list_len(cmp_target) << " items";
  // cmp_calls rises by two per comparison, because cmp_random at the end counts as well. It is
  // therefore 1, 3, 5 and 7 here: three comparisons append, the fourth empties the list, and from
  // then on every seventh one does.
  if (cmp_calls % 7 == 0) {
    list_set_slice(cmp_target, 0, list_len(cmp_target), nullptr);
    cmp_added = 0;
  } else {
    Ref<> x = make_int(1000 + cmp_calls);
    list_append(cmp_target, x);
    ++cmp_added;
  }
  return cmp_random(nullptr, args);
}

// Tests pick a function by its position, 0 for cmp_reverse up to 5 for cmp_mutating, so new
// entries belong at the end. make_builtin receives the address of an entry, and static storage
// keeps that valid.
const MethodEntry cmp_entries[] = {
    {"cmp_reverse", cmp_reverse, ARGS_AS_TUPLE, nullptr},
    {"cmp_random", cmp_random, ARGS_AS_TUPLE, nullptr},
    {"cmp_string", cmp_string, ARGS_AS_TUPLE, nullptr},
    {"cmp_raise", cmp_raise, ARGS_AS_TUPLE, nullptr},
    {"cmp_raise_later", cmp_raise_later, ARGS_AS_TUPLE, nullptr},
    {"cmp_mutating", cmp_mutating, ARGS_AS_TUPLE, nullptr},
};

Ref<> cmp_function(int which) { return make_builtin(&cmp_entries[which], nullptr); }

TEST_F(ListTest, SortWithComparisonFunction) {
  std::vector<int> v = pseudo_random(200, 99);
  Ref<> l = list_from(v);
  Ref<> f = cmp_function(0);
  cmp_calls = 0;
  Ref<> r = call_method(l, "sort", f);
  ASSERT_TRUE(r);
  std::vector<int> expect = sorted_copy(v);
  std::reverse(expect.begin(), expect.end());
  EXPECT_EQ(ints_of(l), expect);
  EXPECT_GT(cmp_calls, 0);
  // A null function means the natural order, so the same list now turns ascending.
  EXPECT_EQ(list_sort_with(l, nullptr), 0);
  EXPECT_EQ(ints_of(l), sorted_copy(v));
}

// With contradictory answers no order can be expected. What must hold is that the sort ends
// without an error and without reading outside its items, and that each item is still there
// exactly once, which comparing both sides in sorted form shows.
TEST_F(ListTest, SortWithInconsistentFunctionKeepsItems) {
  for (int n : {2, 5, 16, 17, 100, 1000}) {
    std::vector<int> v = pseudo_random(n, uint32_t(n) * 3 + 1);
    Ref<> l = list_from(v);
    Ref<> f = cmp_function(1);
    cmp_seed = uint32_t(n);
    Ref<> r = call_method(l, "sort", f);
    ASSERT_TRUE(r) << take_error();
    EXPECT_EQ(sorted_copy(ints_of(l)), sorted_copy(v)) << "not a permutation, n=" << n;
  }
}

// Whether the sort fails depends on what the last comparisons left in the list, so the expected
// outcome is read from cmp_added. In both outcomes the original items must be back and the added
// ones gone.
TEST_F(ListTest, SortWithMutatingFunction) {
  for (int n : {2, 17, 300}) {
    std::vector<int> v = pseudo_random(n, uint32_t(n) + 11);
    Ref<> l = list_from(v);
    cmp_target = l;
    cmp_calls = 0;
    cmp_added = 0;
    Ref<> f = cmp_function(5);
    Ref<> r = call_method(l, "sort", f);
    // The pointer owns nothing, so it is reset before the list it refers to goes away.
    cmp_target = nullptr;
    // Items left in the list by the comparisons are dropped and reported;
    // a list the comparisons left empty is simply given its items back.
    if (cmp_added > 0) {
      EXPECT_FALSE(r);
      expect_error(ValueError, "list modified during sort");
    } else {
      EXPECT_TRUE(r);
    }
    EXPECT_EQ(sorted_copy(ints_of(l)), sorted_copy(v)) << "not a permutation, n=" << n;
  }
}

TEST_F(ListTest, SortFunctionMustReturnInt) {
  Ref<> l = int_list({3, 1, 2});
  Ref<> f = cmp_function(2);
  EXPECT_FALSE(call_method(l, "sort", f));
  expect_error(TypeError, "comparison function should return int");
  // After the failed sort the items may stand in a different order, but none may be lost.
  EXPECT_EQ(sorted_copy(ints_of(l)), (std::vector<int>{1, 2, 3}));
}

// If the very first comparison fails, nothing has been moved yet, so even the order is the
// original one.
TEST_F(ListTest, SortFunctionFailingAtOnceLeavesListUnchanged) {
  Ref<> l = int_list({3, 1, 2});
  Ref<> f = cmp_function(3);
  EXPECT_FALSE(call_method(l, "sort", f));
  expect_error(ValueError, "boom");
  EXPECT_EQ(ints_of(l), (std::vector<int>{3, 1, 2}));
}

TEST_F(ListTest, SortFunctionFailingLaterPropagates) {
  std::vector<int> v = pseudo_random(100, 5);
  Ref<> l = list_from(v);
  Ref<> f = cmp_function(4);
  // The counter is shared with the other tests and decides when cmp_raise_later fails.
  cmp_calls = 0;
  EXPECT_FALSE(call_method(l, "sort", f));
  expect_error(ValueError, "late boom");
  // Five answers and the failing call make six; the sort has to stop there and pass the error on.
  EXPECT_EQ(cmp_calls, 6) << "no calls after the failure";
  EXPECT_EQ(sorted_copy(ints_of(l)), sorted_copy(v));
}

TEST_F(ListTest, ShortListsAreNotCompared) {
  Ref<> l = int_list({1});
  // This function fails on each call, so a successful sort shows that it was not called for lists
  // of one or no items.
  Ref<> f = cmp_function(3);
  EXPECT_TRUE(call_method(l, "sort", f));
  Ref<> e = int_list({});
  EXPECT_TRUE(call_method(e, "sort", f));
}

}  // namespace
}  // namespace quelm::containertest
