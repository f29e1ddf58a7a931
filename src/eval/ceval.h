// The instruction loop and the interpreter-wide execution state: the current
// frame and the recursion depth.
//
// `eval_code2` runs one code object in a new frame; the frame is current for
// the whole execution and `current_frame()` always names the innermost
// executing frame.  Every loop that is active counts once in the recursion
// depth; a depth above RECURSION_LIMIT fails with RuntimeError.
#pragma once

#include <cstdint>

#include "core/object.h"
#include "eval/frame.h"

namespace quelm {

/// Maximum number of nested instruction loops.
constexpr int RECURSION_LIMIT = 10000;

/// Unwind reasons; the numbers are visible to finally handlers as ints.
enum : int32_t {
  UNWIND_NONE = 0,
  UNWIND_EXCEPTION = 1,
  UNWIND_RERAISE = 2,
  UNWIND_RETURN = 3,
  UNWIND_BREAK = 4,
};

/// Executes `code` in a new frame with the given namespaces.  `args` holds
/// `argcount` positional arguments, `kws` holds `kwcount` (name, value) pairs
/// (2 * kwcount entries), `defs` holds `defcount` defaults; all borrowed.
/// `owner` is the class a method was reached through, or null.  Returns the
/// result or null with an exception set.  May run user code.
Ref<> eval_code2(Object* code, Object* globals, Object* locals, Object** args, int argcount,
                 Object** kws, int kwcount, Object** defs, int defcount, Object* owner);

/// Calls the function object `func` with `n` positional arguments (borrowed)
/// and no keywords, as the call instruction does; `owner` as for eval_code2.
Ref<> call_function_args(Object* func, Object** args, int n, Object* owner);

/// eval_code2 without arguments, defaults or owner.
Ref<> run_code(Object* code, Object* globals, Object* locals);

// Current-frame queries.  All results are borrowed.

/// The innermost executing frame, or null.
FrameObject* current_frame();
/// The frame's built-ins, or the __builtin__ module's dictionary without a frame.
Object* current_builtins();
/// The frame's globals, or null.
Object* current_globals();
/// The frame's locals after refreshing them from the fast slots, or null.
Object* current_locals();
/// The frame's owner class, or null.
Object* current_owner();
/// 1 when the current frame runs in restricted mode, else 0.
int in_restricted_mode();

/// Ends a pending soft line on sys.stdout: when its softspace flag was set,
/// clears it and writes "\n".
void finish_soft_line();

/// Number of instruction loops currently active.
int recursion_depth();

/// Dispatch kind compiled in: "computed-goto" or "switch".
const char* eval_dispatch_kind();

}  // namespace quelm
