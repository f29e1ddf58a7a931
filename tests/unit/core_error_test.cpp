// Unit tests of the error indicator: setting, replacing, taking and putting
// back, the traceback component, the common error helpers, errno
// conversion, except-clause matching and the standard exceptions.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/error.h"
#include "core_test_support.h"
#include "objects/classobject.h"
#include "objects/dictobject.h"
#include "objects/intobject.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"
#include "runtime/traceback.h"

namespace quelm {
namespace {

using coretest::CoreTest;
using coretest::expect_error;
using coretest::S;
using coretest::text_of;

// Follows the pending exception, a triple of type, value and traceback, from being set to being
// taken or cleared, and checks who owns its references on the way. A typical test sets an error
// and then calls error_take, which moves the triple into three Refs and leaves nothing pending.
// The reference count of a FakeTraceback shows when a traceback is kept or let go. The matching
// tests compare exception objects directly, with nothing pending, and the last test walks the
// table of standard exceptions.
class ErrorTest : public CoreTest {};

// A traceback entry that is never destroyed (the test keeps one count).
struct FakeTraceback {
  TracebackObject tb{};
  FakeTraceback() {
    // This one count belongs to the test itself. When the error code drops its reference the count
    // falls back to 1, never to 0, so no attempt is made to free an object that lives on the
    // stack.
    tb.refcount = 1;
    tb.type = &TracebackType;
  }
};

TEST_F(ErrorTest, SetTextInstallsIdentityAndValue) {
  error_set_text(IndexError, "list index out of range");
  EXPECT_EQ(error_current(), IndexError);
  Ref<> t, v, tb;
  error_take(&t, &v, &tb);
  EXPECT_EQ(t.get(), IndexError);
  EXPECT_EQ(text_of(v), "list index out of range");
  // Setting an error does not create a traceback; that part stays empty until traceback_store
  // fills it.
  EXPECT_FALSE(tb);
  EXPECT_EQ(error_current(), nullptr);
}

TEST_F(ErrorTest, SetValueTakesItsOwnReferences) {
  Ref<> value = S("payload");
  int32_t before = value->refcount;
  error_set_value(KeyError, value);
  // The indicator adds one reference for itself and the caller keeps its own, so clearing must
  // bring the count back to where it began.
  EXPECT_EQ(value->refcount, before + 1);
  error_clear();
  EXPECT_EQ(value->refcount, before);
  EXPECT_EQ(error_current(), nullptr);
}

TEST_F(ErrorTest, SetTypeHasNoValue) {
  error_set_type(KeyboardInterrupt);
  Ref<> t, v, tb;
  error_take(&t, &v, &tb);
  EXPECT_EQ(t.get(), KeyboardInterrupt);
  EXPECT_FALSE(v);
}

TEST_F(ErrorTest, SecondErrorReplacesFirstIncludingTraceback) {
  FakeTraceback fake;
  error_set_text(KeyError, "first");
  // The traceback is attached to the error already pending, which raises its count from 1 to 2.
  ASSERT_EQ(traceback_store(&fake.tb), 0);
  EXPECT_EQ(fake.tb.refcount, 2);
  error_set_text(ValueError, "second");
  EXPECT_EQ(fake.tb.refcount, 1) << "the old traceback must be released";
  Ref<> t, v, tb;
  error_take(&t, &v, &tb);
  EXPECT_EQ(t.get(), ValueError);
  EXPECT_EQ(text_of(v), "second");
  EXPECT_FALSE(tb);
}

TEST_F(ErrorTest, TakeAndPutBackRoundTrip) {
  FakeTraceback fake;
  error_set_text(NameError, "spam");
  ASSERT_EQ(traceback_store(&fake.tb), 0);
  Ref<> t, v, tb;
  error_take(&t, &v, &tb);
  EXPECT_EQ(error_current(), nullptr);
  EXPECT_EQ(tb.get(), &fake.tb);
  // The moves below empty t and v, so the raw addresses are saved first to prove that the same
  // objects come back.
  Object* traw = t.get();
  Object* vraw = v.get();
  error_put_back(std::move(t), std::move(v), std::move(tb));
  EXPECT_EQ(error_current(), NameError);
  // Taking and putting back hand over one reference without adding any: one for the test and one
  // for the indicator.
  EXPECT_EQ(fake.tb.refcount, 2);
  Ref<> t2, v2, tb2;
  error_take(&t2, &v2, &tb2);
  EXPECT_EQ(t2.get(), traw);
  EXPECT_EQ(v2.get(), vraw);
  EXPECT_EQ(tb2.get(), &fake.tb);
  // tb2 still holds the reference that came from the indicator; it has to go before the count can
  // return to 1.
  tb2.reset();
  EXPECT_EQ(fake.tb.refcount, 1);
}

TEST_F(ErrorTest, ClearReleasesTraceback) {
  FakeTraceback fake;
  error_set_text(KeyError, "x");
  ASSERT_EQ(traceback_store(&fake.tb), 0);
  error_clear();
  EXPECT_EQ(fake.tb.refcount, 1);
  EXPECT_EQ(error_current(), nullptr);
  EXPECT_FALSE(traceback_fetch());
}

TEST_F(ErrorTest, TracebackStoreAcceptsOnlyTracebacks) {
  // Null is accepted and means no traceback, whereas an object of another type is refused with
  // SystemError.
  EXPECT_EQ(traceback_store(nullptr), 0);
  Ref<> s = S("not a traceback");
  EXPECT_EQ(traceback_store(s), -1);
  expect_error(SystemError, "bad argument to internal function");
}

TEST_F(ErrorTest, CommonHelpers) {
  EXPECT_EQ(error_bad_argument(), 0);
  expect_error(TypeError, "illegal argument type for built-in operation");
  // The helpers return a failure value as well as setting the error. This one returns null, and
  // its MemoryError carries no value.
  EXPECT_EQ(error_no_memory(), nullptr);
  Ref<> t, v, tb;
  error_take(&t, &v, &tb);
  EXPECT_EQ(t.get(), MemoryError);
  EXPECT_FALSE(v);
  error_bad_internal_call();
  expect_error(SystemError, "bad argument to internal function");
}

TEST_F(ErrorTest, FormatGrowsForLongMessages) {
  // The full message is 1022 characters long: 6 before the name, 1000 for the name and 16 after
  // it. It must arrive uncut.
  std::string name(1000, 'q');
  EXPECT_EQ(error_format(NameError, "name '%s' is not defined", name.c_str()), nullptr);
  expect_error(NameError, ("name '" + name + "' is not defined").c_str());
  error_format(TypeError, "%d-%s", 12, "ab");
  expect_error(TypeError, "12-ab");
}

// The value must be a pair of the error number and the C library's text for it. A failed ASSERT
// here leaves only this helper, not the test that called it.
void expect_errno_value(int number) {
  Ref<> t, v, tb;
  error_take(&t, &v, &tb);
  EXPECT_EQ(t.get(), IOError);
  ASSERT_TRUE(v && is_tuple(v));
  ASSERT_EQ(tuple_len(v), 2);
  ASSERT_TRUE(is_int(tuple_item(v, 0)));
  EXPECT_EQ(int_value(tuple_item(v, 0)), number);
  EXPECT_EQ(text_of(tuple_item(v, 1)), std::strerror(number));
}

TEST_F(ErrorTest, FromErrno) {
  // errno is global state that library calls may overwrite, so it is set directly before each
  // conversion.
  errno = ENOENT;
  EXPECT_EQ(error_from_errno(IOError), nullptr);
  expect_errno_value(ENOENT);
  errno = 98765;  // outside the library's table: its "unknown error" text
  EXPECT_EQ(error_from_errno(IOError), nullptr);
  expect_errno_value(98765);
  errno = EINTR;  // no signal pending: an ordinary error
  EXPECT_EQ(error_from_errno(IOError), nullptr);
  expect_errno_value(EINTR);
}

// --- Matching -------------------------------------------------------------------

TEST_F(ErrorTest, MatchByIdentityAndTuples) {
  Ref<> pair = pack_tuple({KeyError, IndexError});
  ASSERT_TRUE(pair);
  EXPECT_TRUE(exception_matches(IndexError, pair));
  EXPECT_TRUE(exception_matches(KeyError, pair));
  EXPECT_FALSE(exception_matches(ValueError, pair));

  Ref<> inner = pack_tuple({KeyError});
  // KeyError sits one level deeper than IndexError, so finding it requires the match to descend
  // into inner tuples.
  Ref<> nested = pack_tuple({inner.get(), IndexError});
  EXPECT_TRUE(exception_matches(KeyError, nested));
  EXPECT_TRUE(exception_matches(IndexError, nested));
  EXPECT_FALSE(exception_matches(TypeError, nested));

  EXPECT_TRUE(exception_matches(TypeError, TypeError));
  EXPECT_FALSE(exception_matches(TypeError, ValueError));
  // An empty clause tuple has nothing to compare with and so matches no exception.
  Ref<> empty = make_tuple(0);
  EXPECT_FALSE(exception_matches(TypeError, empty));
}

TEST_F(ErrorTest, StringsMatchByIdentityOnly) {
  Ref<> raised = S("MyError");
  Ref<> other = S("MyError");
  // The comparison below only means something if the two equal texts are separate objects, so that
  // is checked first.
  ASSERT_NE(raised.get(), other.get());
  EXPECT_TRUE(exception_matches(raised, raised));
  EXPECT_FALSE(exception_matches(raised, other));
  Ref<> copy_of_name = S("KeyError");
  EXPECT_FALSE(exception_matches(KeyError, copy_of_name));
}

TEST_F(ErrorTest, DeeplyNestedClauseTupleIsBounded) {
  Ref<> t = pack_tuple({KeyError});
  for (int i = 0; i < 100000; ++i) {
    Ref<> outer = make_tuple(1);
    ASSERT_TRUE(outer);
    // The new tuple takes over the chain built so far, then becomes t itself, so a single Ref owns
    // all the levels.
    tuple_set(outer, 0, std::move(t));
    t = std::move(outer);
  }
  // KeyError does sit at the centre, but at this depth the search must give up and report no
  // match, without raising an error or exhausting the stack.
  EXPECT_FALSE(exception_matches(KeyError, t));
  EXPECT_EQ(error_current(), nullptr);
}

TEST_F(ErrorTest, ClassesMatchBySubclass) {
  Ref<> no_bases = make_tuple(0);
  Ref<> dict_a = make_dict();
  Ref<> name_a = S("A");
  Ref<> a = new_class(no_bases, dict_a, name_a);
  ASSERT_TRUE(a);
  Ref<> bases_b = pack_tuple({a.get()});
  Ref<> dict_b = make_dict();
  Ref<> name_b = S("B");
  Ref<> b = new_class(bases_b, dict_b, name_b);
  ASSERT_TRUE(b);
  EXPECT_TRUE(exception_matches(b, a));
  EXPECT_TRUE(exception_matches(a, a));
  // The relation runs one way: a clause naming the base A catches B, but a clause naming B does
  // not catch A.
  EXPECT_FALSE(exception_matches(a, b));
  Ref<> clause = pack_tuple({KeyError, a.get()});
  EXPECT_TRUE(exception_matches(b, clause));
  EXPECT_FALSE(exception_matches(KeyError, a));
}

// --- Standard exceptions ------------------------------------------------------------

TEST_F(ErrorTest, StandardExceptionTable) {
  // Names are compared by position, so a change to the order or number of table entries must be
  // repeated here and in the count of 19.
  const char* names[] = {"AccessError",   "AttributeError", "ConflictError",     "EOFError",
                         "IOError",       "ImportError",    "IndexError",        "KeyError",
                         "KeyboardInterrupt", "MemoryError", "NameError",        "OverflowError",
                         "RuntimeError",  "SyntaxError",    "SystemError",       "SystemExit",
                         "TypeError",     "ValueError",     "ZeroDivisionError"};
  int i = 0;
  for (const StandardException* e = standard_exceptions; e->name; ++e, ++i) {
    // Stops the test before names[i] could be read past the end of the array if the table grew.
    ASSERT_LT(i, 19);
    EXPECT_STREQ(e->name, names[i]);
    ASSERT_NE(*e->slot, nullptr);
    EXPECT_TRUE(is_string(*e->slot));
    EXPECT_EQ(text_of(*e->slot), names[i]);
  }
  EXPECT_EQ(i, 19);
  Object* before = TypeError;
  // Because matching works by identity, replacing the objects on a second call would break every
  // reference taken before it.
  ASSERT_EQ(init_standard_exceptions(), 0);
  EXPECT_EQ(TypeError, before) << "identity must survive a second initialisation";
  EXPECT_NE(TypeError, ValueError);
}

}  // namespace
}  // namespace quelm
