// The compiler: turns a syntax tree into a code object in one pass.
//
// Accepted roots: single_input (one interactive statement: expression
// statements echo their value), file_input (a module, script, or exec
// code), eval_input (an expression whose value is returned), and funcdef,
// lambdef and classdef (compiled as the bodies of separate code objects).
#pragma once

#include "compiler/code.h"
#include "core/object.h"
#include "frontend/node.h"

namespace quelm {

/// Compiles a tree rooted at one of the start symbols above.  Returns a new
/// code object (a CodeObject), or null with an exception set (SyntaxError and friends for
/// errors in the program, MemoryError, SystemError for malformed trees).
/// The tree is borrowed and not modified.
Ref<> compile_tree(Node* tree, const char* filename);

}  // namespace quelm
