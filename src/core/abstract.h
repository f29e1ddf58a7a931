// Abstract object operations for native library code: numbers, sequences
// and mappings reached through the type slots, with number coercion and the
// class-instance protocol for instances.
//
// Every operation given a null object pointer raises SystemError "null
// argument to internal routine" (unless an error is already set) and fails.
// An operation the object's type does not provide raises AttributeError whose
// value is the name of the matching special method ("__len__", ...).
// Results follow the usual rules: a null Ref or -1 means an error is set.
// Anything here may run user code (instances define their own operators).
#pragma once

#include <cstddef>

#include "core/object.h"

namespace quelm {

/// AttributeError with the special method name (or "Unknown Error" for
/// null) as value.  Returns null so callers can return it directly.
std::nullptr_t missing_operation_error(const char* name);
/// SystemError "null argument to internal routine" unless an error is set.
std::nullptr_t null_argument_error();

// ---------------------------------------------------------------------------
// General operations.

/// The object's type, with one more reference.
Ref<> object_type(Object* o);
/// compare_objects(v, w) through *out; -1 when an error is set afterwards.
int compare_checked(Object* v, Object* w, int* out);
/// seq_length when available, else map_length ("__len__").
int object_length(Object* o);
/// map_get, or an int key through sequence_get_item; TypeError "expected
/// integer index" otherwise.
Ref<> object_get_item(Object* o, Object* key);
/// map_set, or an int key through sequence_set_item; TypeError "expeced
/// integer index" otherwise.
int object_set_item(Object* o, Object* key, Object* value);
int object_del_item(Object* o, Object* key);
/// Calls with an argument tuple (null: an empty tuple).
Ref<> call_object_args(Object* callable, Object* args);
/// Calls with arguments built by mkvalue (null format: no arguments); a
/// non-tuple build result is wrapped in a 1-tuple.
Ref<> call_function_args(Object* callable, const char* format, ...);
/// Looks up `name` on `o`, checks it is callable, then calls as above.
Ref<> call_method_args(Object* o, const char* name, const char* format, ...);

// ---------------------------------------------------------------------------
// Number operations.

/// 1 when the type has a number table.
int number_check(Object* o);
Ref<> number_or(Object* v, Object* w);
Ref<> number_xor(Object* v, Object* w);
Ref<> number_and(Object* v, Object* w);
Ref<> number_lshift(Object* v, Object* w);
Ref<> number_rshift(Object* v, Object* w);
Ref<> number_add(Object* v, Object* w);
Ref<> number_subtract(Object* v, Object* w);
Ref<> number_multiply(Object* v, Object* w);
Ref<> number_divide(Object* v, Object* w);
/// A string on the left formats the string with w as its arguments.
Ref<> number_remainder(Object* v, Object* w);
Ref<> number_divmod(Object* v, Object* w);
/// z is None for the two-argument form.
Ref<> number_power(Object* v, Object* w, Object* z);
Ref<> number_negative(Object* o);
Ref<> number_positive(Object* o);
Ref<> number_invert(Object* o);
Ref<> number_absolute(Object* o);
Ref<> number_int(Object* o);
Ref<> number_long(Object* o);
Ref<> number_float(Object* o);

// ---------------------------------------------------------------------------
// Sequence operations.  Negative indices get the length added once.

/// 1 when the type has a sequence table.
int sequence_check(Object* s);
int sequence_length(Object* s);
Ref<> sequence_concat(Object* s, Object* t);
Ref<> sequence_repeat(Object* s, int n);
Ref<> sequence_get_item(Object* s, int i);
Ref<> sequence_get_slice(Object* s, int i, int j);
int sequence_set_item(Object* s, int i, Object* value);
int sequence_del_item(Object* s, int i);
int sequence_set_slice(Object* s, int i, int j, Object* value);
int sequence_del_slice(Object* s, int i, int j);
/// A new tuple of the sequence's items.
Ref<> sequence_to_tuple(Object* s);
/// Number of items equal to x; -1 on error.
int sequence_count(Object* s, Object* x);
/// 1 when an item equals x, 0 when none does, -1 on error.
int sequence_contains(Object* s, Object* x);
/// Position of the first item equal to x; -1 when none (no error set) or
/// on error (error set).
int sequence_index(Object* s, Object* x);

// ---------------------------------------------------------------------------
// Mapping operations.

/// 1 when the type has a mapping table.
int mapping_check(Object* m);
int mapping_length(Object* m);
Ref<> mapping_get_text(Object* m, const char* key);
int mapping_set_text(Object* m, const char* key, Object* value);
/// 1 when the lookup succeeds, 0 otherwise (the lookup's error is cleared).
int mapping_has_key_text(Object* m, const char* key);
int mapping_has_key(Object* m, Object* key);

}  // namespace quelm
