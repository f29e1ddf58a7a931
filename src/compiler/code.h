// Code objects: the compiled form of one module, function, lambda or class
// body.  A code object holds the instruction bytes (a string) and the
// tuples of constants, names and fast-local names its instructions index.
//
// Invariants: the six object fields are never null and each holds one
// reference; co_code is a string, co_consts/co_names/co_varnames are tuples,
// every item of co_names and co_varnames is a string, co_filename and
// co_name are strings.  Code objects are immutable once built (the
// evaluator-private decoded form is a cache that never changes co_code).
#pragma once

#include <cstdint>

#include "core/object.h"

namespace quelm {

// Code flags (co_flags).
/// Local names live only in fast slots; a new frame has no locals dictionary.
constexpr int CODE_FAST_LOCALS = 1;
/// Every execution gets its own local namespace.
constexpr int CODE_NEW_NAMESPACE = 2;
/// Surplus positional arguments collect into a tuple after the named ones.
constexpr int CODE_EXTRA_ARGS = 4;
/// Unmatched keyword arguments collect into a dictionary in the next slot.
constexpr int CODE_EXTRA_KEYWORDS = 8;

struct CodeObject : Object {
  int32_t co_argcount;  ///< named positional parameters (no * or **)
  int32_t co_nlocals;   ///< fast-local slots a frame allocates
  int32_t co_flags;     ///< CODE_* bits
  Object* co_code;      ///< string: the instruction bytes
  Object* co_consts;    ///< tuple: constants; item 0 is the doc string for bodies
  Object* co_names;     ///< tuple of strings: name, attribute, global, import names
  Object* co_varnames;  ///< tuple of strings: fast-local names in slot order
  Object* co_filename;  ///< string: source file name
  Object* co_name;      ///< string: function/class name, "<lambda>", or "?"

  /// Evaluator-private decoded form of co_code, built lazily; null until
  /// then.  Released with co_exec_cache_free when the code object dies.
  void* co_exec_cache;
  void (*co_exec_cache_free)(void*);
};

extern TypeObject CodeType;

inline bool is_code(Object* o) { return o->type == &CodeType; }

/// A new code object.  Validates, in order: argcount >= 0 and nlocals >= 0;
/// code is a string, consts/names/varnames are tuples, name and filename
/// are strings; every item of names, then of varnames, is a string.  Any
/// failure raises SystemError "bad argument to internal function" and
/// returns null.  The object arguments are borrowed.
Ref<CodeObject> new_code_object(int32_t argcount, int32_t nlocals, int32_t flags, Object* code,
                                Object* consts, Object* names, Object* varnames,
                                Object* filename, Object* name);

/// The source line of a code object: the argument of a LINE_NUMBER at the
/// very start of co_code, else -1.
int code_first_line(CodeObject* co);

/// A listing of co_code for debugging: one line per instruction,
/// "offset NAME [argument]" (with " -> target" for jumps), "?" for bytes
/// that are not opcodes.  A new string, or null.
Ref<> disassemble_code(CodeObject* co);

}  // namespace quelm
