// Checks of code objects that come from outside the compiler (compiled
// files, marshal data, frozen modules): the instruction bytes are walked
// along every path the evaluator can take, so that code which passes can
// never index outside its tuples, underflow the value stack, overflow the
// block stack or run off the end of co_code.  The bytes are never changed.
#pragma once

#include "core/object.h"

namespace quelm {

/// Most blocks a frame can hold at once (the evaluator's block stack).
constexpr int VERIFY_MAX_BLOCKS = 20;

/// Checks `code` (a code object) and every code object among its constants.
/// 0 when it is sound; -1 with ValueError "bad code object: ..." naming the
/// fault and its offset.
int verify_code(Object* code);

/// The same check without descending into constant code objects (used by
/// the reader, which has checked the inner ones already).
int verify_code_shallow(Object* code);

}  // namespace quelm
