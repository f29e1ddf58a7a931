// Units of the evaluator that scripts cannot reach: hand-made code objects
// (malformed byte code, unknown opcodes, bad operands), frame creation and
// the free list, function objects, the pending-call queue, the periodic
// check and the signal flags.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "compiler/code.h"
#include "compiler/opcodes.h"
#include "core/error.h"
#include "core/object.h"
#include "eval/call.h"
#include "eval/ceval.h"
#include "eval/frame.h"
#include "eval/function.h"
#include "eval/periodic.h"
#include "objects/dictobject.h"
#include "objects/floatobject.h"
#include "objects/intobject.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"
#include "runtime/builtins.h"
#include "runtime/import.h"
#include "runtime/sysmodule.h"
#include "runtime/run.h"
#include "core_test_support.h"

namespace quelm {
namespace {

using coretest::take_error;

// Feeds the evaluator hand-assembled byte code and calls its frame, function, pending-call and
// signal routines directly. A test joins encoded instructions with op and cat, wraps them in a
// code object and runs that with the fixture's globals, then checks the returned object or takes
// the error. The run-time is built once and shared with other suites, while each test gets a new
// globals dictionary. The ticker, check interval, pending queue and signal hook are process-wide,
// so tests that rely on them first set the state they need. Saved intervals, hooks and signal
// actions are put back at the end.
class EvalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(init_standard_exceptions(), 0);
    // Other suites in this binary may have made parts of the run-time
    // already; make only what is missing.
    if (!module_table()) interpreter_initialise();
    if (!builtin_dict()) init_builtins();
    if (!sys_dict()) sys_init();
    error_clear();
    globals = make_dict();
    ASSERT_TRUE(globals);
    // The evaluator looks up the built-ins through this entry and refuses globals without it.
    // Storing the interpreter's own dictionary also keeps the frames unrestricted.
    ASSERT_EQ(dict_set_text(globals, "__builtins__", builtin_dict()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(error_current(), nullptr) << "test left an error set";
    // Clears even after the expectation above has failed, so one test's leftover error does not
    // disturb the next.
    error_clear();
  }

  // A code object from raw bytes with the given constants and names.
  static Ref<CodeObject> code(std::vector<uint8_t> bytes, std::vector<Object*> consts = {},
                              std::vector<const char*> names = {}, int nlocals = 0,
                              std::vector<const char*> varnames = {}, int argcount = 0,
                              int flags = 0) {
    // The length is passed explicitly because byte code is full of zero bytes: an argument of 0 is
    // encoded as two of them.
    Ref<> s = make_string(reinterpret_cast<const char*>(bytes.data()), int64_t(bytes.size()));
    Ref<> c = make_tuple(int64_t(consts.size()));
    // The slot is filled directly, so it needs a reference of its own. newref makes one and
    // release hands it over; without newref the tuple would later drop the caller's reference.
    for (size_t i = 0; i < consts.size(); i++) tuple_item(c, int(i)) = newref(consts[i]).release();
    Ref<> n = make_tuple(int64_t(names.size()));
    for (size_t i = 0; i < names.size(); i++)
      tuple_item(n, int(i)) = make_string_from_text(names[i]).release();
    Ref<> v = make_tuple(int64_t(varnames.size()));
    for (size_t i = 0; i < varnames.size(); i++)
      tuple_item(v, int(i)) = make_string_from_text(varnames[i]).release();
    Ref<> file = make_string_from_text("<test>");
    Ref<> name = make_string_from_text("test");
    return new_code_object(argcount, nlocals, flags, s, c, n, v, file, name);
  }

  // Passes globals as locals too, as for code at module level.
  Ref<> run(Object* co) { return run_code(co, globals, globals); }

  // Runs `co`, which must fail with SystemError "unknown opcode"; returns
  // what the loop wrote to standard error.
  std::string run_unknown_opcode(Object* co) {
    // Capturing spans only the run itself, so the returned text holds what the loop wrote and
    // nothing from the checks that follow.
    testing::internal::CaptureStderr();
    Ref<> r = run(co);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(r);
    Object* type;
    EXPECT_EQ(take_error(&type), "unknown opcode");
    EXPECT_EQ(type, SystemError);
    return err;
  }

  Ref<> globals;
};

// An instruction is one byte, or three with an argument, low byte first: an argument of 200 gives
// the bytes 200, 0 and 0x7FFF gives 255, 127. A negative arg means that there is no argument.
std::vector<uint8_t> op(int opcode, int arg = -1) {
  if (arg < 0) return {uint8_t(opcode)};
  return {uint8_t(opcode), uint8_t(arg & 255), uint8_t(arg >> 8)};
}

// Offsets follow from the lengths of the parts: after one instruction with an argument, the next
// starts at offset 3. The jump tests count on this.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> r;
  for (auto& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

// ---------------------------------------------------------------------------
// Malformed byte code fails cleanly.

TEST_F(EvalTest, ReturnsConstant) {
  Ref<> seven = make_int(7);
  auto co = code(cat({op(LINE_NUMBER, 1), op(CONST_LOAD, 0), op(RETURN_TOP)}), {seven});
  Ref<> r = run(co);
  ASSERT_TRUE(r);
  // The constant itself must come back, not an equal copy.
  EXPECT_EQ(r.get(), seven.get());
}

TEST_F(EvalTest, UnknownOpcodeReportsLineAndRaises) {
  auto co = code(cat({op(LINE_NUMBER, 7), op(5)}));
  // The line comes from the LINE_NUMBER executed before, and the opcode is printed in decimal.
  EXPECT_EQ(run_unknown_opcode(co), "XXX lineno: 7, opcode: 5\n");
}

TEST_F(EvalTest, RunningOffTheEndFails) {
  Ref<> one = make_int(1);
  // CONST_LOAD with its argument cut off, then nothing: the loop must not
  // read past the code.
  auto co = code({uint8_t(CONST_LOAD)}, {one});
  run_unknown_opcode(co);
}

TEST_F(EvalTest, BadJumpTargetsFail) {
  Ref<> one = make_int(1);
  // Instructions with an argument take three bytes. JUMP_ABS 1 thus lands in its own argument, and
  // JUMP_REL 1 counts from offset 3 and lands at 4, inside the CONST_LOAD. BLOCK_LOOP 200 points
  // to 203 in seven bytes of code, and FOR_STEP reaches equally far beyond the end.
  std::vector<std::vector<uint8_t>> programs = {
      op(JUMP_ABS, 0xFFFF),                                      // beyond the end
      cat({op(JUMP_ABS, 1), op(CONST_LOAD, 0), op(RETURN_TOP)}),  // into an instruction
      cat({op(JUMP_REL, 1), op(CONST_LOAD, 0), op(RETURN_TOP)}),
      cat({op(BLOCK_LOOP, 200), op(CONST_LOAD, 0), op(RETURN_TOP)}),
      cat({op(CONST_LOAD, 0), op(FOR_STEP, 0x7FFF), op(RETURN_TOP)}),
  };
  for (auto& p : programs) {
    auto co = code(p, {one});
    Ref<> r = run(co);
    EXPECT_FALSE(r);
    Object* type;
    // Bad targets are told apart from unknown opcodes: both raise SystemError, but with different
    // messages.
    EXPECT_EQ(take_error(&type), "bad argument to internal function");
    EXPECT_EQ(type, SystemError);
  }
  // A jump to the very end is in range and runs off into "unknown opcode".
  auto co = code(op(JUMP_ABS, 3));
  run_unknown_opcode(co);
}

TEST_F(EvalTest, GenuineOpcode255IsUnknown) {
  // Byte 255 in the code itself must be reported under its own number and with the current line.
  auto co = code(cat({op(LINE_NUMBER, 3), op(255, 0)}));
  EXPECT_EQ(run_unknown_opcode(co), "XXX lineno: 3, opcode: 255\n");
}

TEST_F(EvalTest, GenuineOpcode254IsUnknown) {
  // The same demand for 254, here with a different line number so that the reports cannot be
  // confused.
  auto co = code(cat({op(LINE_NUMBER, 4), op(254, 0)}));
  EXPECT_EQ(run_unknown_opcode(co), "XXX lineno: 4, opcode: 254\n");
}

// "x = x + 1000" on a fast local, then return x; run with various ticker
// values so both the fused and the plain route are taken.
TEST_F(EvalTest, LocalStepRunMatchesPlainInstructions) {
  Ref<> start = make_int(5000);
  Ref<> step = make_int(1000);
  // Four instructions that add the step to x and store it back, ten bytes in total.
  std::vector<uint8_t> run_bytes = cat({op(LOCAL_LOAD, 0), op(CONST_LOAD, 1), op(INFIX_ADD),
                                        op(LOCAL_STORE, 0)});
  std::vector<uint8_t> bytes = cat({op(CONST_LOAD, 0), op(CONST_LOAD, 2), op(INFIX_ADD),
                                    op(LOCAL_STORE, 0)});  // x = 5000 + 0: a fresh int
  // Three copies raise x from 5000 to 8000.
  for (int i = 0; i < 3; i++) bytes.insert(bytes.end(), run_bytes.begin(), run_bytes.end());
  auto tail = cat({op(LOCAL_LOAD, 0), op(RETURN_TOP)});
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  Ref<> zero = make_int(0);
  auto co = code(bytes, {start, step, zero}, {}, 1, {"x"}, 0, CODE_FAST_LOCALS | CODE_NEW_NAMESPACE);
  int32_t saved = check_interval;
  // The run has four instructions, so these intervals make the periodic check fall due at
  // different points within it and between the copies. The result may not depend on where.
  for (int interval : {0, 1, 2, 3, 5, 10}) {
    set_check_interval(interval);
    // Starts every pass with the check due at once, so the passes differ only in the interval.
    ticker = 0;
    Ref<> r = run(co);
    ASSERT_TRUE(r);
    EXPECT_EQ(int_value(r), 8000) << interval;
  }
  set_check_interval(saved);
  // The constant and the start value are untouched.
  EXPECT_EQ(int_value(start), 5000);
  // An addition that reused the storage of an operand must not have done so with a constant, which
  // the code object still holds.
  EXPECT_EQ(int_value(step), 1000);
}

TEST_F(EvalTest, JumpIntoLocalStepRun) {
  // x = 7000; jump to the CONST_LOAD inside the run with 1 already pushed:
  // the original instructions there still execute.
  Ref<> a = make_int(7000);
  Ref<> b = make_int(1);
  Ref<> zero = make_int(0);
  // The jump occupies offsets 13 to 15, so a distance of 3 from 16 leads to 19, past the
  // LOCAL_LOAD. The 1 pushed earlier takes the place of x, and 1 - 1 = 0 is stored. Running the
  // whole sequence from its start would compute 7000 - 1 = 6999 instead.
  auto bytes = cat({op(CONST_LOAD, 0), op(CONST_LOAD, 2), op(INFIX_ADD), op(LOCAL_STORE, 0),
                    op(CONST_LOAD, 1), op(JUMP_REL, 3),
                    op(LOCAL_LOAD, 0), op(CONST_LOAD, 1), op(INFIX_SUB), op(LOCAL_STORE, 0),
                    op(LOCAL_LOAD, 0), op(RETURN_TOP)});
  auto co = code(bytes, {a, b, zero}, {}, 1, {"x"}, 0, CODE_FAST_LOCALS | CODE_NEW_NAMESPACE);
  Ref<> r = run(co);
  ASSERT_TRUE(r);
  EXPECT_EQ(int_value(r), 0);  // 1 - 1 stored into x
}

TEST_F(EvalTest, UnreachedBadInstructionIsHarmless) {
  Ref<> one = make_int(1);
  // Constant 99 and local 7 do not exist, but they come after the return. Operands out of range
  // may raise an error only when their instruction is executed.
  auto co = code(cat({op(CONST_LOAD, 0), op(RETURN_TOP), op(CONST_LOAD, 99), op(LOCAL_LOAD, 7)}),
                 {one});
  Ref<> r = run(co);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.get(), one.get());
}

TEST_F(EvalTest, OutOfRangeIndexesRaiseSystemError) {
  // The code object has no constants, names or locals, so every index is out of range. TUPLE_BUILD
  // and OBJECT_CALL instead ask for more values than the empty stack holds.
  std::vector<std::vector<uint8_t>> programs = {
      op(CONST_LOAD, 3), op(NAME_LOAD, 0), op(LOCAL_LOAD, 2), op(GLOBAL_LOAD, 9),
      cat({op(TUPLE_BUILD, 4)}), cat({op(OBJECT_CALL, 2)})};
  for (auto& p : programs) {
    auto co = code(cat({p, op(RETURN_TOP)}));
    Ref<> r = run(co);
    EXPECT_FALSE(r);
    Object* type;
    take_error(&type);
    EXPECT_EQ(type, SystemError);
  }
}

TEST_F(EvalTest, FinallyEndWithBadObject) {
  Ref<> f = make_float(1.5);
  // FINALLY_END pops the value that says how the block was left. A float is no such value, so the
  // code behind it must not be reached.
  auto co = code(cat({op(CONST_LOAD, 0), op(FINALLY_END), op(CONST_LOAD, 0), op(RETURN_TOP)}),
                 {f});
  Ref<> r = run(co);
  EXPECT_FALSE(r);
  EXPECT_EQ(take_error(), "'finally' pops bad exception");
}

TEST_F(EvalTest, FinallyEndWithBadReasonInt) {
  // Unlike the float, an int can be a reason for leaving a block, but 9 is not one that the loop
  // knows.
  Ref<> nine = make_int(9);
  auto co = code(cat({op(CONST_LOAD, 0), op(FINALLY_END), op(CONST_LOAD, 0), op(RETURN_TOP)}),
                 {nine});
  Ref<> r = run(co);
  EXPECT_FALSE(r);
  EXPECT_EQ(take_error(), "'finally' pops bad exception");
}

TEST_F(EvalTest, FinallyEndWithNoneContinues) {
  // None means that nothing is pending, so execution goes on with the next instruction.
  auto co = code(cat({op(CONST_LOAD, 0), op(FINALLY_END), op(CONST_LOAD, 0), op(RETURN_TOP)}),
                 {None});
  Ref<> r = run(co);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.get(), None);
}

TEST_F(EvalTest, BadRaiseOperandCount) {
  auto co = code(cat({op(RAISE_VARARGS, 0), op(RETURN_TOP)}));
  Ref<> r = run(co);
  EXPECT_FALSE(r);
  EXPECT_EQ(take_error(), "bad RAISE_VARARGS oparg");
}

TEST_F(EvalTest, NullGlobals) {
  auto co = code(cat({op(CONST_LOAD, 0), op(RETURN_TOP)}), {None});
  // Calls the evaluator's entry directly, because run would supply the fixture's globals. Each
  // null array is paired with a count of 0.
  Ref<> r = eval_code2(co, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr);
  EXPECT_FALSE(r);
  EXPECT_EQ(take_error(), "eval_code2: NULL globals");
}

TEST_F(EvalTest, MissingBuiltinsDictionary) {
  // A fresh dictionary without "__builtins__", the entry that SetUp adds to the fixture's globals.
  Ref<> g = make_dict();
  auto co = code(cat({op(CONST_LOAD, 0), op(RETURN_TOP)}), {None});
  Ref<> r = run_code(co, g, g);
  EXPECT_FALSE(r);
  EXPECT_EQ(take_error(), "bad __builtins__ dictionary");
}

TEST_F(EvalTest, UnpackGrowsTheStack) {
  // 200 items exceed any stack depth mentioned to the code object, as code() passes none, so the
  // evaluator has to make room while running.
  Ref<> t = make_tuple(200);
  for (int i = 0; i < 200; i++) tuple_item(t, i) = make_int(i).release();
  // Unpack 200 items, drop 199, return item 199 (the last popped is 0...).
  std::vector<uint8_t> bytes = cat({op(CONST_LOAD, 0), op(TUPLE_UNPACK, 200)});
  // Unpacking leaves item 0 on top. The 199 drops remove items 0 to 198 and leave item 199 to be
  // returned.
  for (int i = 0; i < 199; i++) bytes.push_back(STACK_DROP);
  bytes.push_back(RETURN_TOP);
  auto co = code(bytes, {t});
  Ref<> r = run(co);
  ASSERT_TRUE(r);
  EXPECT_EQ(int_value(r), 199);
}

TEST_F(EvalTest, ReturnLeavesNoStackReferences) {
  Ref<> s = make_float(2.5);
  int before = s->refcount;
  // Push the value five times and return with the others still stacked.
  auto co = code(cat({op(CONST_LOAD, 0), op(STACK_DUP), op(STACK_DUP), op(STACK_DUP),
                      op(STACK_DUP), op(RETURN_TOP)}),
                 {s});
  {
    // One of the five stacked references becomes the result; the evaluator has to release the
    // other four on return. The inner block then drops the result.
    Ref<> r = run(co);
    ASSERT_TRUE(r);
  }
  // The code object's constants tuple holds a reference too, so it has to go before the counts are
  // compared.
  co = nullptr;
  EXPECT_EQ(s->refcount, before);  // nothing left behind on the stack
}

// ---------------------------------------------------------------------------
// Frames.

TEST_F(EvalTest, FrameFieldsAndFreeList) {
  auto co = code(cat({op(CONST_LOAD, 0), op(RETURN_TOP)}), {None});
  // Kept only to compare addresses after the frame has been released; it is not dereferenced.
  FrameObject* first;
  {
    Ref<FrameObject> f = make_frame(nullptr, co, globals, nullptr, nullptr, 50, 20);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->f_lineno, -1);
    EXPECT_EQ(f->f_lasti, 0);
    EXPECT_EQ(f->f_restricted, 0);
    // No locals were passed and the code does not use fast locals, so the globals serve as both.
    EXPECT_EQ(f->f_locals, globals.get());
    EXPECT_EQ(f->f_builtins, builtin_dict());
    // The capacities may exceed the 50 and 20 asked for, since a frame taken from the free list
    // can be larger.
    EXPECT_GE(f->stack_capacity, 50);
    EXPECT_GE(f->block_capacity, 20);
    first = f.get();
  }
  int waiting = frame_free_list_size();
  EXPECT_GE(waiting, 1);
  Ref<FrameObject> again = make_frame(nullptr, co, globals, nullptr, nullptr, 50, 20);
  ASSERT_TRUE(again);
  // The frame released last is handed out first, and taking it shortens the list by one.
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(frame_free_list_size(), waiting - 1);
}

TEST_F(EvalTest, RestrictedWithForeignBuiltins) {
  Ref<> g = make_dict();
  // Any dictionary other than the interpreter's own built-ins makes the frame restricted, even an
  // empty one.
  Ref<> b = make_dict();
  ASSERT_EQ(dict_set_text(g, "__builtins__", b), 0);
  auto co = code(cat({op(CONST_LOAD, 0), op(RETURN_TOP)}), {None});
  Ref<FrameObject> f = make_frame(nullptr, co, g, nullptr, nullptr, 50, 20);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->f_restricted, 1);
}

TEST_F(EvalTest, MakeFrameValidatesArguments) {
  auto co = code(cat({op(CONST_LOAD, 0), op(RETURN_TOP)}), {None});
  // None is no code object. It must be refused with an error before its memory is read as one.
  Ref<FrameObject> f = make_frame(nullptr, None, globals, nullptr, nullptr, 50, 20);
  EXPECT_FALSE(f);
  EXPECT_EQ(take_error(), "bad argument to internal function");
  // Null is accepted in this place, but None is not a substitute for it.
  f = make_frame(nullptr, co, globals, None, nullptr, 50, 20);
  EXPECT_FALSE(f);
  EXPECT_EQ(take_error(), "bad argument to internal function");
  // A negative stack size is rejected before it can enter a size computation.
  f = make_frame(nullptr, co, globals, nullptr, nullptr, -1, 20);
  EXPECT_FALSE(f);
  EXPECT_EQ(take_error(), "bad argument to internal function");
}

TEST_F(EvalTest, FastLocalsCodeHasNoLocalsUntilAsked) {
  auto co = code(cat({op(CONST_LOAD, 0), op(RETURN_TOP)}), {None}, {}, 2, {"a", "b"}, 0,
                 CODE_FAST_LOCALS | CODE_NEW_NAMESPACE);
  Ref<FrameObject> f = make_frame(nullptr, co, globals, nullptr, nullptr, 50, 20);
  ASSERT_TRUE(f);
  // With fast locals the values live in slots, and no dictionary is made until
  // sync_locals_from_slots needs one.
  EXPECT_EQ(f->f_locals, nullptr);
  Ref<> one = make_int(1);
  // Slot 1 belongs to "b", the second variable name, and takes over the reference. Slot 0 stays
  // null, so "a" is unbound and the dictionary ends up with one entry, not two.
  f->fast_slots[1] = newref(one).release();
  sync_locals_from_slots(f.get());
  ASSERT_TRUE(f->f_locals);
  EXPECT_EQ(dict_size(f->f_locals), 1);
  EXPECT_EQ(dict_get_text(f->f_locals, "b"), one.get());
  // Writing the dictionary back: a missing name unbinds only with clear.
  ASSERT_EQ(dict_del_text(f->f_locals, "b"), 0);
  // With 0 the slot keeps its value although the name is gone from the dictionary; with 1, below,
  // the slot is emptied.
  sync_slots_from_locals(f.get(), 0);
  EXPECT_EQ(f->fast_slots[1], one.get());
  sync_slots_from_locals(f.get(), 1);
  EXPECT_EQ(f->fast_slots[1], nullptr);
}

TEST_F(EvalTest, FrameAttributes) {
  auto co = code(cat({op(CONST_LOAD, 0), op(RETURN_TOP)}), {None});
  Ref<FrameObject> f = make_frame(nullptr, co, globals, nullptr, nullptr, 50, 20);
  ASSERT_TRUE(f);
  Ref<> lineno = get_attribute(f, "f_lineno");
  ASSERT_TRUE(lineno);
  EXPECT_EQ(int_value(lineno), -1);
  Ref<> back = get_attribute(f, "f_back");
  // A frame without a caller has a null back pointer, which scripts see as None.
  EXPECT_EQ(back.get(), None);
  Ref<> one = make_int(1);
  EXPECT_EQ(set_attribute(f, "f_trace", one), 0);
  EXPECT_EQ(f->f_trace, one.get());
  EXPECT_NE(set_attribute(f, "f_lineno", one), 0);
  EXPECT_EQ(take_error(), "readonly attribute");
}

// ---------------------------------------------------------------------------
// Functions.

TEST_F(EvalTest, FunctionDocAndDefaults) {
  Ref<> doc = make_string_from_text("the doc");
  auto with_doc = code(cat({op(CONST_LOAD, 0), op(RETURN_TOP)}), {doc});
  Ref<> fn = make_function(with_doc, globals);
  ASSERT_TRUE(fn);
  // The first constant serves as documentation when it is a string. The second function below
  // starts with an int constant, so its documentation is None.
  EXPECT_EQ(static_cast<FunctionObject*>(fn.get())->func_doc, doc.get());
  EXPECT_EQ(function_defaults(fn), nullptr);
  Ref<> one = make_int(1);
  EXPECT_EQ(set_function_defaults(fn, one), -1);
  EXPECT_EQ(take_error(), "non-tuple default args");
  Ref<> t = make_tuple(0);
  EXPECT_EQ(set_function_defaults(fn, t), 0);
  EXPECT_EQ(function_defaults(fn), t.get());
  // None removes the defaults and is stored as null, while any other value that is not a tuple is
  // refused.
  EXPECT_EQ(set_function_defaults(fn, None), 0);
  EXPECT_EQ(function_defaults(fn), nullptr);
  EXPECT_EQ(function_code(one), nullptr);
  EXPECT_EQ(take_error(), "bad argument to internal function");

  auto no_doc = code(cat({op(CONST_LOAD, 0), op(RETURN_TOP)}), {one});
  Ref<> fn2 = make_function(no_doc, globals);
  EXPECT_EQ(static_cast<FunctionObject*>(fn2.get())->func_doc, None);
  Ref<> attr = get_attribute(fn2, "__doc__");
  EXPECT_EQ(attr.get(), None);
  EXPECT_NE(set_attribute(fn2, "func_name", one), 0);
  // The assignment fails with an error whose text is not compared here, but it has to go before
  // teardown.
  error_clear();
}

TEST_F(EvalTest, AnonymousFunctionRepr) {
  auto co = code(cat({op(CONST_LOAD, 0), op(RETURN_TOP)}), {None});
  Ref<> fn = make_function(co, globals);
  auto* f = static_cast<FunctionObject*>(fn.get());
  Ref<> r = to_repr(fn);
  ASSERT_TRUE(r);
  // Finding the text at position 0 makes this a prefix test, so the address that follows does not
  // matter. The name "test" comes from code().
  EXPECT_EQ(std::string(str_view(r)).rfind("<function test at ", 0), 0u);
  // The old name is released only after the slot holds its replacement, so the function does not
  // point to a dead object in between.
  Object* old = f->func_name;
  f->func_name = newref(None).release();
  decref(old);
  r = to_repr(fn);
  EXPECT_EQ(std::string(str_view(r)).rfind("<anonymous function at ", 0), 0u);
}

TEST_F(EvalTest, CallObjectErrors) {
  Ref<> one = make_int(1);
  Ref<> r = call_object(one, nullptr);
  EXPECT_FALSE(r);
  EXPECT_EQ(take_error(), "call of non-function");
  Ref<> t = make_tuple(0);
  auto co = code(cat({op(CONST_LOAD, 0), op(RETURN_TOP)}), {one});
  Ref<> fn = make_function(co, globals);
  // The int is a valid object but not a tuple, and must be refused before the function runs.
  r = call_object(fn, one);
  EXPECT_FALSE(r);
  EXPECT_EQ(take_error(), "argument list must be a tuple");
  r = call_object(fn, t, one);
  EXPECT_FALSE(r);
  EXPECT_EQ(take_error(), "keyword list must be a dictionary");
  r = call_object(fn, t);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.get(), one.get());
}

// ---------------------------------------------------------------------------
// Pending calls and the periodic check.

int pending_count = 0;
std::vector<intptr_t> pending_order;
int count_call(void* arg) {
  pending_count++;
  // The argument is a small number carried in a pointer. It is converted back and not
  // dereferenced, and it records the order of the calls.
  pending_order.push_back(reinterpret_cast<intptr_t>(arg));
  return 0;
}
int failing_call(void*) {
  error_set_text(ValueError, "pending failed");
  return -1;
}

TEST_F(EvalTest, PendingQueueHoldsThirtyOne) {
  // Empties the queue first, since calls left by earlier tests would use up some of its 31 places.
  ASSERT_EQ(drain_pending_calls(), 0);
  pending_count = 0;
  pending_order.clear();
  for (int i = 0; i < 31; i++)
    ASSERT_EQ(queue_pending_call(count_call, reinterpret_cast<void*>(intptr_t(i))), 0) << i;
  // The thirty-second call is refused with -1, and the 31 already queued stay intact.
  EXPECT_EQ(queue_pending_call(count_call, nullptr), -1);
  EXPECT_EQ(drain_pending_calls(), 0);
  EXPECT_EQ(pending_count, 31);
  // Calls run in the order in which they were queued.
  for (int i = 0; i < 31; i++) EXPECT_EQ(pending_order[size_t(i)], i);
  EXPECT_EQ(queue_pending_call(count_call, nullptr), 0);
  // Queueing sets the ticker to 0, so the next periodic check does its work without waiting for
  // the interval to run out.
  EXPECT_EQ(ticker, 0);
  EXPECT_EQ(periodic_check(), 0);  // the queued call runs at once
  EXPECT_EQ(pending_count, 32);
}

TEST_F(EvalTest, FailingPendingCallFailsTheCheck) {
  ASSERT_EQ(queue_pending_call(failing_call, nullptr), 0);
  ASSERT_EQ(queue_pending_call(count_call, nullptr), 0);
  pending_count = 0;
  EXPECT_EQ(periodic_check(), -1);
  EXPECT_EQ(take_error(), "pending failed");
  // The failure ends the drain at once, so the call queued behind it has not run.
  EXPECT_EQ(pending_count, 0);
  // The failing call has left the queue; if it had stayed, this drain would fail again.
  EXPECT_EQ(drain_pending_calls(), 0);  // the rest stays queued
  EXPECT_EQ(pending_count, 1);
}

int hook_calls = 0;
std::vector<int> hook_signals;
int counting_hook(int signum) {
  hook_calls++;
  hook_signals.push_back(signum);
  return 0;
}
int raising_hook(int signum) {
  // The signal is recorded before the failure, so the list shows which handlers were tried and not
  // only those that succeeded.
  hook_signals.push_back(signum);
  if (signum == SIGUSR1) {
    error_set_text(ValueError, "handler raised");
    return -1;
  }
  return 0;
}

TEST_F(EvalTest, CheckIntervalCountsInstructions) {
  signal_handler_hook saved = get_signal_handler_hook();
  set_signal_handler_hook(counting_hook);
  int32_t saved_interval = check_interval;
  ASSERT_EQ(install_signal_trip(SIGUSR1), 0);
  set_check_interval(3);
  ticker = 0;
  hook_calls = 0;
  hook_signals.clear();
  EXPECT_EQ(periodic_check(), 0);  // does the work, ticker back to 3
  // Raising the signal only sets a flag; the hook waits for a periodic check that does its work.
  // The ticker stands at 3, so the next three checks merely count down.
  std::raise(SIGUSR1);
  EXPECT_EQ(periodic_check(), 0);
  EXPECT_EQ(periodic_check(), 0);
  EXPECT_EQ(periodic_check(), 0);
  EXPECT_EQ(hook_calls, 0);
  EXPECT_EQ(periodic_check(), 0);  // the fourth check after the work runs it
  EXPECT_EQ(hook_calls, 1);
  ASSERT_EQ(hook_signals.size(), 1u);
  EXPECT_EQ(hook_signals[0], SIGUSR1);
  // Puts back the interval, the hook and the default action for the signal, since later tests
  // share them.
  set_check_interval(saved_interval);
  set_signal_handler_hook(saved);
  signal(SIGUSR1, SIG_DFL);
}

TEST_F(EvalTest, FailingHandlerLeavesLaterSignalsTripped) {
  signal_handler_hook saved = get_signal_handler_hook();
  set_signal_handler_hook(raising_hook);
  ASSERT_EQ(install_signal_trip(SIGUSR1), 0);
  ASSERT_EQ(install_signal_trip(SIGUSR2), 0);
  hook_signals.clear();
  // Raised in the opposite order to the one expected, so the result shows that dispatch goes by
  // signal number and not by arrival.
  std::raise(SIGUSR2);
  std::raise(SIGUSR1);
  EXPECT_NE(dispatch_pending_signals(), 0);
  EXPECT_EQ(take_error(), "handler raised");
  ASSERT_EQ(hook_signals.size(), 1u);  // SIGUSR1 (10) comes before SIGUSR2 (12)
  EXPECT_EQ(hook_signals[0], SIGUSR1);
  // The second dispatch finds only SIGUSR2 still flagged, because the flag of SIGUSR1 was cleared
  // although its handler failed.
  EXPECT_EQ(dispatch_pending_signals(), 0);
  ASSERT_EQ(hook_signals.size(), 2u);
  EXPECT_EQ(hook_signals[1], SIGUSR2);
  set_signal_handler_hook(saved);
  signal(SIGUSR1, SIG_DFL);
  signal(SIGUSR2, SIG_DFL);
}

TEST_F(EvalTest, KeyboardInterruptByDefault) {
  signal_handler_hook saved = get_signal_handler_hook();
  // Without a hook, a tripped SIGINT becomes a KeyboardInterrupt error.
  set_signal_handler_hook(nullptr);
  struct sigaction old;
  // A null new action makes this a pure query that saves the current handling for the end of the
  // test.
  sigaction(SIGINT, nullptr, &old);
  ASSERT_EQ(install_signal_trip(SIGINT), 0);
  std::raise(SIGINT);
  EXPECT_NE(dispatch_pending_signals(), 0);
  Object* type;
  take_error(&type);
  EXPECT_EQ(type, KeyboardInterrupt);
  // interrupt_occurred consumes the flag without running a handler.
  std::raise(SIGINT);
  EXPECT_TRUE(interrupt_occurred());
  // The first call consumed the flag, so a second one finds nothing and the dispatch below raises
  // no error.
  EXPECT_FALSE(interrupt_occurred());
  EXPECT_EQ(dispatch_pending_signals(), 0);
  sigaction(SIGINT, &old, nullptr);
  set_signal_handler_hook(saved);
}

TEST_F(EvalTest, InterruptRaisesInsideRunningCode) {
  signal_handler_hook saved = get_signal_handler_hook();
  set_signal_handler_hook(nullptr);
  struct sigaction old;
  sigaction(SIGINT, nullptr, &old);
  ASSERT_EQ(install_signal_trip(SIGINT), 0);
  std::raise(SIGINT);
  // Makes the check due right at the start, with the signal already pending. Nothing else ends the
  // loop, so a check that missed the signal would hang this test.
  ticker = 0;
  // An endless loop: JUMP_ABS 0.
  auto co = code(op(JUMP_ABS, 0));
  Ref<> r = run(co);
  EXPECT_FALSE(r);
  Object* type;
  take_error(&type);
  EXPECT_EQ(type, KeyboardInterrupt);
  sigaction(SIGINT, &old, nullptr);
  set_signal_handler_hook(saved);
}

}  // namespace
}  // namespace quelm
