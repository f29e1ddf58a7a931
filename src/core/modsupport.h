// Native functions and modules: method tables, argument parsing (`getargs`
// format language) and value building (`mkvalue` format language).
//
// getargs targets are addresses passed after the format, one per unit (two
// for "s#", "z#", "O!", "O&" and "O?"): "b" char*, "h" int16_t*, "i" int*,
// "l" int32_t*, "f" float*, "d" double*, "D" ComplexValue*, "c" char*,
// "s"/"z" const char**, "s#"/"z#" const char** then int*, "S"/"O" Object**,
// "O!" TypeObject* then Object**, "O&" getargs_converter then void*, "O?"
// getargs_predicate then Object**.  Objects stored are borrowed.
// mkvalue values: "b" "h" "i" "l" "c" int, "d" "f" double, "s" "z" const
// char* (plus int with "#"), "O" "S" Object* (borrowed, may be null only
// with an error set), "O&" "S&" mkvalue_converter then void*.
#pragma once

#include <cstdarg>

#include "core/object.h"

namespace quelm {

/// Native function: (self, args) or, with ARGS_WITH_KEYWORDS,
/// (self, args, keywords).
using native_fn = Ref<> (*)(Object* self, Object* args);
using native_kw_fn = Ref<> (*)(Object* self, Object* args, Object* kw);

/// Calling flags.  0: no arguments arrive as null, one as itself, several
/// as a tuple.
constexpr int ARGS_AS_TUPLE = 1;
constexpr int ARGS_WITH_KEYWORDS = 2;

/// One record of a method table; tables end with a record whose name is null.
struct MethodEntry {
  const char* name;
  native_fn function;  // cast from native_kw_fn when flags has ARGS_WITH_KEYWORDS
  int flags;
  const char* doc;
};

constexpr int API_VERSION = 1006;

/// Converter of the getargs unit "O&": stores through `address`; non-zero
/// means success.
using getargs_converter = int (*)(Object* arg, void* address);
/// Predicate of the getargs unit "O?": non-zero accepts the object.
using getargs_predicate = int (*)(Object* arg);
/// Converter of the mkvalue units "O&" / "S&": a new reference, or null with
/// an error set.
using mkvalue_converter = Ref<> (*)(void* pointer);

/// Creates and fills a built-in module (borrowed result: the module table
/// owns it).  Fatal error on failure.
Object* init_module(const char* name, const MethodEntry* methods, const char* doc,
                    Object* passthrough, int api_version);

/// Old-style parsing (flag 0): 1 on success, 0 with an error set.
int getargs(Object* args, const char* format, ...);
/// New-style parsing (ARGS_AS_TUPLE).
int getargs_tuple(Object* args, const char* format, ...);
int getargs_tuple_va(Object* args, const char* format, va_list va);
/// Positional and keyword parsing (ARGS_WITH_KEYWORDS); `kwlist` is a
/// null-terminated array of names.
int getargs_keywords(Object* args, Object* kw, const char* format, const char* const* kwlist,
                     ...);

/// Builds a value from a format; new reference or null.
Ref<> mkvalue(const char* format, ...);
Ref<> mkvalue_va(const char* format, va_list va);
/// Builds a tuple with mkvalue and calls `callable` with it.  May run user code.
Ref<> call_with_format(Object* callable, const char* format, ...);
/// Looks up `name` on `o` and calls it with mkvalue-built arguments.
Ref<> call_method_with_format(Object* o, const char* name, const char* format, ...);

}  // namespace quelm
