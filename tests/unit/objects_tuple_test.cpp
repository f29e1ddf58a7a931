// Unit tests of tuples: sharing and recycling, item access and its errors,
// slices, concatenation and repetition, resizing, representation, order and
// hash, and deep nesting.
#include <gtest/gtest.h>

#include "objects_container_support.h"

namespace quelm::containertest {
namespace {

using TupleTest = ContainerTest;

TEST_F(TupleTest, EmptyTupleIsShared) {
  Ref<> a = make_tuple(0);
  Ref<> b = make_tuple(0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(tuple_size(a), 0);
  // An empty slice of a non-empty tuple also has to return the one shared empty tuple.
  Ref<> pair = int_tuple({1, 2});
  Ref<> c = tuple_slice(pair, 1, 1);
  EXPECT_EQ(c.get(), a.get());
}

// A released small tuple is handed out again for the next request of the same size. No other tuple
// of that size may be made between the two steps, or the address would differ.
TEST_F(TupleTest, FreeListsRecycleSmallTuples) {
  for (int n : {1, 5, 19}) {
    Object* first;
    {
      Ref<> t = make_tuple(n);
      // The saved address is compared later but not followed, since the tuple is gone by then.
      first = t.get();
    }
    Ref<> u = make_tuple(n);
    EXPECT_EQ(u.get(), first) << n;
    EXPECT_EQ(tuple_size(u), n);
    // A recycled tuple must come back with null items, not with pointers to its former contents.
    for (int i = 0; i < n; ++i) EXPECT_EQ(tuple_item(u, i), nullptr);
  }
}

TEST_F(TupleTest, NegativeSizeIsInternalError) {
  EXPECT_FALSE(make_tuple(-1));
  expect_error(SystemError, "bad argument to internal function");
}

TEST_F(TupleTest, GetAndSet) {
  Ref<> t = int_tuple({10, 20});
  EXPECT_EQ(int_value(tuple_get(t, 1)), 20);
  EXPECT_EQ(tuple_get(t, 2), nullptr);
  expect_error(IndexError, "tuple index out of range");
  EXPECT_EQ(tuple_get(t, -1), nullptr);
  expect_error(IndexError, "tuple index out of range");
  Ref<> v = I(7);
  // Storing out of range has a message of its own, different from that of reading.
  EXPECT_EQ(tuple_set(t, 5, v), -1);
  expect_error(IndexError, "tuple assignment index out of range");
  Ref<> l = int_list({1});
  // Index 0 exists in the list, so this failure comes from the type check and is a SystemError,
  // not an IndexError.
  EXPECT_EQ(tuple_set(l, 0, v), -1);
  expect_error(SystemError, nullptr);
  EXPECT_EQ(tuple_size(l), -1);
  expect_error(SystemError, nullptr);
  EXPECT_EQ(tuple_get(l, 0), nullptr);
  expect_error(SystemError, nullptr);
}

TEST_F(TupleTest, SeqItem) {
  Ref<> t = int_tuple({1, 2, 3});
  Ref<> x = t->type->sequence->seq_item(t, 2);
  ASSERT_TRUE(x);
  EXPECT_EQ(int_value(x), 3);
  EXPECT_FALSE(t->type->sequence->seq_item(t, 3));
  expect_error(IndexError, "tuple index out of range");
}

TEST_F(TupleTest, Slices) {
  Ref<> t = int_tuple({1, 2, 3, 4});
  // The bounds clamp to 0 and 4, so the same tuple is returned; a tuple cannot change, which makes
  // sharing it harmless.
  Ref<> whole = tuple_slice(t, -3, 100);
  EXPECT_EQ(whole.get(), t.get());
  EXPECT_EQ(R(tuple_slice(t, 1, 3)), "(2, 3)");
  EXPECT_EQ(R(tuple_slice(t, 3, 1)), "()");
  EXPECT_EQ(R(tuple_slice(t, 3, 10)), "(4,)");
}

TEST_F(TupleTest, ConcatAndRepeat) {
  const SequenceOps* sq = TupleType.sequence;
  Ref<> a = int_tuple({1, 2});
  Ref<> b = int_tuple({3});
  EXPECT_EQ(R(sq->seq_concat(a, b)), "(1, 2, 3)");
  Ref<> l = int_list({3});
  EXPECT_FALSE(sq->seq_concat(a, l));
  expect_error(TypeError, "illegal argument type for built-in operation");

  Ref<> once = sq->seq_repeat(a, 1);
  EXPECT_EQ(once.get(), a.get());
  Ref<> zero = sq->seq_repeat(a, 0);
  Ref<> empty = make_tuple(0);
  // Zero and negative counts both end at the shared empty tuple.
  EXPECT_EQ(zero.get(), empty.get());
  Ref<> neg = sq->seq_repeat(a, -4);
  EXPECT_EQ(neg.get(), empty.get());
  EXPECT_EQ(R(sq->seq_repeat(a, 3)), "(1, 2, 1, 2, 1, 2)");
  Ref<> e = sq->seq_repeat(empty, 5);
  EXPECT_EQ(e.get(), empty.get());
  // 2 * 0x40000000 is 2^31, one beyond the largest signed 32-bit size.
  EXPECT_FALSE(sq->seq_repeat(a, 0x40000000));
  expect_error(MemoryError, nullptr);
}

TEST_F(TupleTest, Representation) {
  // One item needs the trailing comma to differ from a value in parentheses.
  EXPECT_EQ(R(int_tuple({1})), "(1,)");
  EXPECT_EQ(R(make_tuple(0)), "()");
  Ref<> t = tuple_of({I(1), S("a"), int_tuple({}), int_tuple({2, 3})});
  EXPECT_EQ(R(t), "(1, 'a', (), (2, 3))");
  EXPECT_EQ(printed(t), "(1, 'a', (), (2, 3))");
  EXPECT_EQ(printed(t, PRINT_RAW), "(1, 'a', (), (2, 3))");  // items always in repr form
  EXPECT_EQ(printed(int_tuple({5})), "(5,)");
}

TEST_F(TupleTest, PackTuple) {
  Ref<> one = I(1);
  Ref<> t = pack_tuple({one, one});
  ASSERT_TRUE(t);
  EXPECT_EQ(tuple_item(t, 0), one.get());
  EXPECT_EQ(tuple_item(t, 1), one.get());
  // This sets the error that a failed operand would have left behind. pack_tuple then sees the
  // null and returns null with that error still in place.
  error_no_memory();
  EXPECT_FALSE(pack_tuple({one, nullptr}));
  expect_error(MemoryError, nullptr);
}

// The first unequal pair of items decides, so (2,) is above (1, 3) despite being shorter. If one
// tuple is a prefix of the other, the result is the size difference: 4 - 2 = 2.
TEST_F(TupleTest, Comparison) {
  EXPECT_EQ(CMP(int_tuple({1, 2}), int_tuple({1, 2, 3})), -1);
  EXPECT_EQ(CMP(int_tuple({1, 2, 3, 4}), int_tuple({1, 2})), 2);
  EXPECT_EQ(CMP(int_tuple({1, 2}), int_tuple({1, 2})), 0);
  EXPECT_LT(CMP(int_tuple({1, 2}), int_tuple({1, 3})), 0);
  EXPECT_GT(CMP(int_tuple({2}), int_tuple({1, 3})), 0);
}

TEST_F(TupleTest, Hash) {
  // 3430008 is the starting value 0x345678, left unchanged because there are no items and the size
  // is 0.
  EXPECT_EQ(H(make_tuple(0)), 3430008);
  // x = 0x345678; x = x*3 ^ hash(item) per item; x ^= size.
  uint32_t x = 0x345678;
  // Small integers hash to themselves, so 1 and 2 go in directly. The steps give 10290025, then
  // 30870073, and finally 30870075 after the size.
  x = (x * 3) ^ 1u;
  x = (x * 3) ^ 2u;
  x ^= 2u;
  EXPECT_EQ(H(int_tuple({1, 2})), int32_t(x));
  // Equal tuples hash alike.
  EXPECT_EQ(H(tuple_of({S("ab"), I(3)})), H(tuple_of({S("ab"), I(3)})));
  // A tuple holding a list is unhashable.
  EXPECT_EQ(H(tuple_of({I(1), int_list({})})), -1);
  expect_error(TypeError, "unhashable type");
}

TEST_F(TupleTest, HashNeverMinusOne) {
  // hash(-1) is -2; find a one-item tuple whose mix gives -1: with x0 =
  // 0x345678*3 and size 1, item hash y gives (x0 ^ y) ^ 1 == -1 when
  // y = x0 ^ ~1.
  uint32_t x0 = 0x345678u * 3u;
  // This is -10290026. The mix of a tuple holding it is -1, which must be turned into -2 because
  // -1 reports a failed hash.
  int32_t y = int32_t(x0 ^ ~uint32_t(1));
  EXPECT_EQ(H(int_tuple({y})), -2);
}

TEST_F(TupleTest, ResizeGrowAndShrink) {
  Ref<> t = int_tuple({1, 2, 3});
  // Resizing needs a tuple with a single owner, since others would see it change.
  ASSERT_EQ(t->refcount, 1);
  ASSERT_EQ(tuple_resize(&t, 5, false), 0);
  ASSERT_EQ(tuple_size(t), 5);
  EXPECT_EQ(int_value(tuple_item(t, 2)), 3);
  // New places start as null and have to be filled before the tuple is shown or hashed.
  EXPECT_EQ(tuple_item(t, 3), nullptr);
  EXPECT_EQ(tuple_item(t, 4), nullptr);
  ASSERT_EQ(tuple_set(t, 3, I(4)), 0);
  ASSERT_EQ(tuple_set(t, 4, I(5)), 0);
  ASSERT_EQ(tuple_resize(&t, 2, false), 0);
  EXPECT_EQ(R(t), "(1, 2)");

  Ref<> u = int_tuple({1, 2, 3, 4});
  // With true as the last argument the change happens at the front: shrinking drops 1 and 2, and
  // growing again puts the null places before 3 and 4.
  ASSERT_EQ(tuple_resize(&u, 2, true), 0);
  EXPECT_EQ(R(u), "(3, 4)");
  ASSERT_EQ(tuple_resize(&u, 4, true), 0);
  EXPECT_EQ(tuple_item(u, 0), nullptr);
  EXPECT_EQ(tuple_item(u, 1), nullptr);
  EXPECT_EQ(int_value(tuple_item(u, 2)), 3);
  EXPECT_EQ(int_value(tuple_item(u, 3)), 4);
}

TEST_F(TupleTest, ResizeRefusesSharedTuple) {
  Ref<> t = int_tuple({1, 2});
  Ref<> other = t;
  // The second owner makes the resize fail. The reference passed in is dropped and becomes null,
  // while the other owner's tuple is untouched.
  EXPECT_EQ(tuple_resize(&t, 3, false), -1);
  EXPECT_FALSE(t);
  expect_error(SystemError, "bad argument to internal function");
  EXPECT_EQ(R(other), "(1, 2)");
}

TEST_F(TupleTest, DeepNestingReprRaisesRuntimeError) {
  Ref<> t = make_tuple(0);
  for (int i = 0; i < 100000; ++i) {
    Ref<> outer = make_tuple(1);
    ASSERT_TRUE(outer);
    // The item place is assigned directly, and release hands over the reference without changing
    // the count. This builds the chain from the inside out.
    tuple_item(outer, 0) = t.release();
    t = std::move(outer);
  }
  // Representation, hash and printing each walk the nesting recursively, so each must stop with an
  // error before the stack runs out.
  EXPECT_FALSE(to_repr(t));
  expect_error(RuntimeError, "Maximum recursion depth exceeded");
  EXPECT_EQ(H(t), -1);
  expect_error(RuntimeError, "Maximum recursion depth exceeded");
  int status = 0;
  printed(t, 0, &status);
  EXPECT_EQ(status, -1);
  expect_error(RuntimeError, "Maximum recursion depth exceeded");
  // Releasing the chain must not overflow the stack either.
  t.reset();
}

TEST_F(TupleTest, ModerateNestingWorks) {
  Ref<> t = int_tuple({7});
  for (int i = 0; i < 200; ++i) {
    Ref<> outer = make_tuple(1);
    tuple_item(outer, 0) = t.release();
    t = std::move(outer);
  }
  std::string r = R(t);
  // Each level adds "(" and ",)", three characters, around the four of "(7,)": 200 * 3 + 4 = 604.
  EXPECT_EQ(r.size(), 200 * 3 + 4u);
  EXPECT_NE(H(t), -1);
}

}  // namespace
}  // namespace quelm::containertest
