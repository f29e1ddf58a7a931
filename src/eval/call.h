// Calls, operators, subscripts, slices, comparisons, imports of names,
// class creation and the exec statement: every object operation the
// instruction loop delegates.  Operands are borrowed; results are new
// references, or null / -1 with an exception set.  Nearly all of these may
// run user code (special methods of instances, __import__, exec).
#pragma once

#include <cstdint>

#include "core/object.h"

namespace quelm {

struct FrameObject;

/// Calls any callable.  `args` is a tuple or null (no arguments); `kw` a
/// dictionary or null.  May run user code.
Ref<> call_object(Object* callable, Object* args, Object* kw = nullptr);

/// Calls a function object or an instance method with an argument tuple
/// (not null) and a keyword dictionary or null.
Ref<> call_function(Object* func, Object* args, Object* kw);
/// Calls a built-in function, a class, an instance with __call__, or fails
/// with "call of non-function".
Ref<> call_builtin(Object* func, Object* args, Object* kw);

// Binary operators (instances go through instance_binop).
Ref<> value_add(Object* v, Object* w);
Ref<> value_subtract(Object* v, Object* w);
Ref<> value_multiply(Object* v, Object* w);
Ref<> value_divide(Object* v, Object* w);
Ref<> value_remainder(Object* v, Object* w);
Ref<> value_power(Object* v, Object* w);
Ref<> value_lshift(Object* v, Object* w);
Ref<> value_rshift(Object* v, Object* w);
Ref<> value_and(Object* v, Object* w);
Ref<> value_xor(Object* v, Object* w);
Ref<> value_or(Object* v, Object* w);

// Unary operators.
Ref<> value_plus(Object* v);
Ref<> value_negate(Object* v);
Ref<> value_invert(Object* v);
Ref<> value_not(Object* v);

/// o[key].
Ref<> subscript_get(Object* o, Object* key);
/// o[key] = value, or del o[key] when value is null.  0 or -1.
int subscript_set(Object* o, Object* key, Object* value);
/// o[lo:hi] with null for an absent bound.
Ref<> slice_get(Object* o, Object* lo, Object* hi);
/// o[lo:hi] = value, or delete when value is null.  0 or -1.
int slice_set(Object* o, Object* lo, Object* hi, Object* value);

/// Item `index` (an int) of a for loop's sequence; null with no exception
/// pending at the end of the sequence.
Ref<> loop_item(Object* seq, Object* index);

/// The comparison of COMPARE by its code (0..10).
Ref<> compare_by_code(int code, Object* v, Object* w);
/// v in w: 1, 0 or -1.
int membership_test(Object* v, Object* w);

/// from-import: binds `name` (or every public name for "*") of module `v`
/// into `locals`.  0 or -1.
int bind_imported_names(Object* locals, Object* v, Object* name);
/// The from-list for MODULE_IMPORT: None when the instruction at `offset` is
/// not FROM_IMPORT, else a list of the names of the FROM_IMPORT run there.
Ref<> collect_import_names(FrameObject* f, int offset);

/// The class of a class statement.  May run user code (a base's type call).
Ref<> build_class(Object* methods, Object* bases, Object* name);

/// The exec statement.  0 or -1.  May run user code.
int run_exec_statement(Object* prog, Object* globals, Object* locals);

// Typed argument extraction for old-style native functions (flag 0).  With
// n == 1 the argument value itself is used; otherwise it must be a tuple of
// exactly n items and item i is taken.  1 on success; 0 with TypeError
// "illegal argument type for built-in operation" otherwise.
int arg_fetch_object(Object* args, int n, int i, Object** out);
int arg_fetch_int(Object* args, int n, int i, int32_t* out);
int arg_fetch_short(Object* args, int n, int i, int16_t* out);
int number_to_double(Object* v, double* out);
int number_to_single(Object* v, float* out);
int arg_fetch_float(Object* args, int n, int i, float* out);
int arg_fetch_text(Object* args, int n, int i, char** out);
int arg_fetch_char(Object* args, int n, int i, char* out);
int arg_fetch_length(Object* args, int n, int i, int32_t* out);
int arg_fetch_short_length(Object* args, int n, int i, int16_t* out);
int arg_fetch_int_array(Object* args, int n, int i, int32_t* out, int m);
int arg_fetch_short_array(Object* args, int n, int i, int16_t* out, int m);
int arg_fetch_double_array(Object* args, int n, int i, double* out, int m);
int arg_fetch_float_array(Object* args, int n, int i, float* out, int m);

}  // namespace quelm
