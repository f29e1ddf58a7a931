// Argument parsing (getargs), value building (mkvalue), calls with built
// arguments, and the creation of built-in modules from method tables.
//
// A getargs format is a run of units, optionally ended by ":name" (used in
// messages) or ";message" (replaces any generated message).  Conversion of
// one unit returns null on success or a message text on failure; the caller
// then reports it (unless the conversion already set an error) naming the
// argument position and, for groups, the item path to the failing element.
// Targets are read from a va_list through a pointer so nested conversions
// consume them in order.
#include "core/modsupport.h"

#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/error.h"
#include "eval/call.h"
#include "objects/complexobject.h"
#include "objects/dictobject.h"
#include "objects/floatobject.h"
#include "objects/intobject.h"
#include "objects/listobject.h"
#include "objects/methodobject.h"
#include "objects/moduleobject.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"
#include "runtime/import.h"
#include "runtime/run.h"

namespace quelm {

// ---------------------------------------------------------------------------
// Module initialisation.

Object* init_module(const char* name, const MethodEntry* methods, const char* doc,
                    Object* passthrough, int api_version) {
  // A version mismatch only prints a warning; the module is still created and filled below.
  if (api_version != API_VERSION) {
    std::fprintf(stderr,
                 "WARNING: Quelm C API version mismatch for module %s:\n"
                 "  This Quelm has API version %d, module %s has version %d.\n",
                 name, API_VERSION, name, api_version);
  }
  Ref<> m = get_or_create_module(name);
  Object* d = m ? module_dict(m) : nullptr;
  // There is no error return here: a missing module or dictionary is named on stderr and handed to
  // fatal_error, as is a method that cannot be stored below. Callers therefore have no null result
  // to test for.
  if (!d) {
    std::fprintf(stderr, "initializing module: %s\n", name);
    fatal_error("can't create a module");
  }
  // A null table is accepted and adds no methods. Otherwise the walk stops at the first entry
  // whose name is null, so a table without that entry would be read past its end. The same
  // passthrough object goes to make_builtin for each entry.
  for (const MethodEntry* e = methods; e && e->name; ++e) {
    Ref<> f = make_builtin(e, passthrough);
    if (!f || dict_set_text(d, e->name, f) != 0) {
      std::fprintf(stderr, "initializing module: %s\n", name);
      fatal_error("can't initialize module");
    }
  }
  if (doc) {
    Ref<> s = make_string_from_text(doc);
    if (!s || dict_set_text(d, "__doc__", s) != 0) fatal_error("can't add doc string");
  }
  return m.get();  // the module table keeps it alive
}

// ---------------------------------------------------------------------------
// getargs: format scanning.

namespace {

// Groups may sit at depths 0 to 31; convert_item refuses a "(" at depth 32. Levels::at has one
// slot more than this, so the item inside the deepest group can still write its ending 0 at index
// 32.
constexpr int MAX_GROUP_NESTING = 32;
// The conversion functions get only a char pointer and pass this size to snprintf, so every buffer
// handed to them must be declared with at least this many bytes.
constexpr size_t MSGBUF_SIZE = 256;

// Both text pointers point into the caller's format string, not into a copy, so the result is
// usable only as long as that string is.
struct FormatInfo {
  int min = 0;                   // units before "|" (all when there is none)
  int max = 0;                   // all units
  const char* fname = nullptr;   // text after ':', or null
  const char* message = nullptr; // text after ';', or null
  bool has_group = false;        // a "(" among the units
};

// isalpha is undefined for negative values other than EOF, and plain char may be signed, hence the
// cast.
inline bool is_letter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

// Counts only what stands outside brackets, so a whole group is one unit, and modifiers such as
// "#" or "!" are passed over because they are not letters. For "s#(ii)|O!:open" the s makes max 1,
// the group makes it 2, "|" copies 2 into min, O makes max 3, and ":" ends the scan with fname
// "open".
FormatInfo scan_format(const char* format) {
  FormatInfo info;
  int level = 0;
  bool bar = false;
  for (const char* p = format; *p; ++p) {
    char c = *p;
    if (c == '(') {
      if (level == 0) ++info.max;
      ++level;
      info.has_group = true;
    } else if (c == ')') {
      if (level == 0) fatal_error("excess ')' in getargs format");
      --level;
    } else if (c == ':') {
      info.fname = p + 1;
      break;
    } else if (c == ';') {
      info.message = p + 1;
      break;
    } else if (level == 0) {
      if (is_letter(c)) {
        ++info.max;
      } else if (c == '|' && !bar) {
        info.min = info.max;
        bar = true;
      }
    }
  }
  if (level != 0) fatal_error("missing ')' in getargs format");
  // Without a bar no unit is optional, so the minimum equals the maximum.
  if (!bar) info.min = info.max;
  return info;
}

// ---------------------------------------------------------------------------
// getargs: conversion of one unit.

// Item path of a failing group conversion: levels[k] is the 1-based position
// of the failing item at nesting k; a 0 ends the path.
struct Levels {
  int at[MAX_GROUP_NESTING + 1];
};

// Declared ahead because groups and items convert each other recursively. On success *p_format has
// moved past the unit and its targets have been taken from va; on failure the format pointer is of
// no further use and the result is a non-null message. `levels` is the part of the path that
// belongs to this depth.
const char* convert_item(Object* arg, const char** p_format, va_list* va, int* levels,
                         int depth, char* msgbuf);

// "%.50s, %.50s": the expected kind and the type actually found.
const char* converterr(const char* expected, Object* arg, char* msgbuf) {
  // The empty text is still a non-null pointer, so callers see a failure, and report_failure then
  // leaves the pending error alone.
  if (error_current()) {  // the conversion's own error stands
    msgbuf[0] = '\0';
    return msgbuf;
  }
  std::snprintf(msgbuf, MSGBUF_SIZE, "%.50s, %.50s", expected,
                arg == None ? "None" : arg->type->name);
  return msgbuf;
}

// Number of units of a group starting after its "(", up to the matching ")".
int count_group_units(const char* format) {
  // A nested group counts once and its contents not at all: for "(ii)s)" the inner "(" gives 1,
  // the two i units are skipped at level 1, and s gives 2.
  int level = 0;
  int n = 0;
  for (const char* p = format; *p; ++p) {
    char c = *p;
    // The level test comes first so that the ")" of a nested group lowers the level below instead
    // of ending the count.
    if (level == 0 && c == ')') break;
    if (c == ':' || c == ';') break;
    if (c == '(') {
      if (level == 0) ++n;
      ++level;
    } else if (c == ')') {
      --level;
    } else if (level == 0 && is_letter(c)) {
      ++n;
    }
  }
  return n;
}

const char* convert_group(Object* arg, const char** p_format, va_list* va, int* levels,
                          int depth, char* msgbuf) {
  const char* format = *p_format;
  int n = count_group_units(format);
  // Until an item fails, the path ends here, so a wrong type or a wrong length is blamed on the
  // group itself and not on one of its items.
  levels[0] = 0;
  if (!is_tuple(arg)) {
    std::snprintf(msgbuf, MSGBUF_SIZE, "%d-tuple, %.50s", n,
                  arg == None ? "None" : arg->type->name);
    return msgbuf;
  }
  int len = tuple_len(arg);
  if (len != n) {
    std::snprintf(msgbuf, MSGBUF_SIZE, "%d-tuple, %d-tuple", n, len);
    return msgbuf;
  }
  for (int i = 0; i < n; ++i) {
    // Items advance the local `format`; the caller's pointer moves only once the whole group has
    // converted. Each item gets the next path slot, so the recursion fills the path from the
    // inside out as failures return.
    const char* msg = convert_item(tuple_item(arg, i), &format, va, levels + 1, depth + 1,
                                   msgbuf);
    if (msg) {
      levels[0] = i + 1;
      return msg;
    }
  }
  if (*format != ')') {
    // Only reachable when the group ends early (malformed format).
    std::snprintf(msgbuf, MSGBUF_SIZE, "impossible<bad format char>");
    return msgbuf;
  }
  *p_format = format + 1;
  return nullptr;
}

// Stores the plain int value of `arg` through the next `T*` argument,
// truncated to T; on failure returns the message for `expected`.
template <typename T>
const char* store_int(Object* arg, va_list* va, const char* expected, char* msgbuf) {
  // The target is taken before the conversion, and its type must be exactly what the format letter
  // promises, since va_arg cannot check it. The cast below keeps the low bits without a range
  // error: 70000 stored through "h" becomes 70000 - 65536 = 4464.
  T* p = va_arg(*va, T*);
  int32_t v = int_value_of(arg);
  // -1 is both a legal value and the failure signal, so only a pending error tells them apart.
  // This relies on no error being set when parsing starts; the float and complex cases below use
  // the same test.
  if (v == -1 && error_current()) return converterr(expected, arg, msgbuf);
  *p = static_cast<T>(v);
  return nullptr;
}

// Converts a unit that is not a group.
const char* convert_simple(Object* arg, const char** p_format, va_list* va, char* msgbuf) {
  const char* format = *p_format;
  char c = *format++;
  switch (c) {
    case 'b':
      if (const char* err = store_int<char>(arg, va, "integer<b>", msgbuf)) return err;
      break;
    case 'h':
      if (const char* err = store_int<int16_t>(arg, va, "integer<h>", msgbuf)) return err;
      break;
    case 'i':
      if (const char* err = store_int<int>(arg, va, "integer<i>", msgbuf)) return err;
      break;
    case 'l':
      if (const char* err = store_int<int32_t>(arg, va, "integer<l>", msgbuf)) return err;
      break;
    case 'f': {
      float* p = va_arg(*va, float*);
      double v = float_value_of(arg);
      if (v == -1.0 && error_current()) return converterr("float<f>", arg, msgbuf);
      // Finite values beyond the float range round to the largest float
      // or, from halfway to the next power of two on, to infinity (a plain
      // cast is undefined there).
      if (std::isfinite(v) && std::fabs(v) > FLT_MAX) {
        // FLT_MAX is 2**128 - 2**104, so adding 2**103 gives 2**128 - 2**103, the midpoint between
        // FLT_MAX and 2**128. Both terms and the sum are exact in a double. A value at the
        // midpoint or beyond goes to infinity and a smaller one to FLT_MAX; the sign is put back
        // afterwards.
        const double limit = double(FLT_MAX) + std::ldexp(1.0, 103);
        float big = std::fabs(v) >= limit ? HUGE_VALF : FLT_MAX;
        *p = v < 0 ? -big : big;
      } else {
        *p = static_cast<float>(v);
      }
      break;
    }
    case 'd': {
      double* p = va_arg(*va, double*);
      double v = float_value_of(arg);
      if (v == -1.0 && error_current()) return converterr("float<d>", arg, msgbuf);
      *p = v;
      break;
    }
    case 'D': {
      ComplexValue* p = va_arg(*va, ComplexValue*);
      ComplexValue v = complex_value_of(arg);
      if (v.real == -1.0 && error_current()) return converterr("complex<D>", arg, msgbuf);
      *p = v;
      break;
    }
    case 'c': {
      char* p = va_arg(*va, char*);
      // Exactly one character is required; an empty string is refused just like a longer one.
      if (!is_string(arg) || str_size(arg) != 1) return converterr("char", arg, msgbuf);
      *p = str_chars(arg)[0];
      break;
    }
    case 's':
    case 'z': {
      const char** p = va_arg(*va, const char**);
      bool none_ok = c == 'z';
      // With "#" a second target, an int, receives the length, so embedded null bytes are allowed.
      // For "z#" None is stored as a null pointer with length 0, which a caller can tell from an
      // empty string by the pointer.
      if (*format == '#') {
        ++format;
        int* q = va_arg(*va, int*);
        if (none_ok && arg == None) {
          *p = nullptr;
          *q = 0;
        } else if (is_string(arg)) {
          *p = str_chars(arg);
          *q = str_size(arg);
        } else {
          return converterr(none_ok ? "None or string" : "string", arg, msgbuf);
        }
      } else if (none_ok && arg == None) {
        *p = nullptr;
      } else if (is_string(arg)) {
        // No length is handed over in this form, so a reader would stop at the first null byte. A
        // string of size 5 holding "ab", a null byte and "cd" has strlen 2 and is refused instead
        // of being cut short.
        if (std::strlen(str_chars(arg)) != static_cast<size_t>(str_size(arg)))
          return converterr(none_ok ? "None or string without null bytes"
                                    : "string without null bytes",
                            arg, msgbuf);
        *p = str_chars(arg);
      } else {
        return converterr(none_ok ? "None or string" : "string", arg, msgbuf);
      }
      break;
    }
    case 'S': {
      Object** p = va_arg(*va, Object**);
      // The object is stored without taking a reference, here and in the O forms below. The target
      // borrows it from the arguments, and a caller that keeps it longer must take its own
      // reference.
      if (!is_string(arg)) return converterr("string", arg, msgbuf);
      *p = arg;
      break;
    }
    case 'O': {
      if (*format == '!') {
        ++format;
        TypeObject* type = va_arg(*va, TypeObject*);
        Object** p = va_arg(*va, Object**);
        // The type pointers are compared directly, so only this exact type passes. The type comes
        // before the target in the argument list.
        if (arg->type != type) return converterr(type->name, arg, msgbuf);
        *p = arg;
      } else if (*format == '?') {
        ++format;
        getargs_predicate pred = va_arg(*va, getargs_predicate);
        Object** p = va_arg(*va, Object**);
        if (!pred(arg)) return converterr("(unspecified)", arg, msgbuf);
        *p = arg;
      } else if (*format == '&') {
        ++format;
        getargs_converter convert = va_arg(*va, getargs_converter);
        void* addr = va_arg(*va, void*);
        // A zero result means failure. If the converter set an error, converterr keeps it;
        // otherwise the generic "(unspecified)" text is used. What is written through `addr` is up
        // to the converter.
        if (!convert(arg, addr)) return converterr("(unspecified)", arg, msgbuf);
      } else {
        Object** p = va_arg(*va, Object**);
        *p = arg;
      }
      break;
    }
    default:
      std::snprintf(msgbuf, MSGBUF_SIZE, "impossible<bad format char>");
      return msgbuf;
  }
  *p_format = format;
  return nullptr;
}

const char* convert_item(Object* arg, const char** p_format, va_list* va, int* levels,
                         int depth, char* msgbuf) {
  // A group is entered with the format already past its "(", which is where count_group_units
  // starts counting.
  if (**p_format == '(') {
    if (depth >= MAX_GROUP_NESTING) {
      levels[0] = 0;
      std::snprintf(msgbuf, MSGBUF_SIZE, "impossible<bad format char>");
      return msgbuf;
    }
    ++*p_format;
    return convert_group(arg, p_format, va, levels, depth, msgbuf);
  }
  levels[0] = 0;
  return convert_simple(arg, p_format, va, msgbuf);
}

// Raises the TypeError for a failed conversion unless an error is set.
// `iarg` is the 1-based argument position, 0 when unknown.
void report_failure(int iarg, const char* msg, const int* levels, const FormatInfo& info) {
  // An error raised by the conversion wins even over the format's own ";" message.
  if (error_current()) return;
  if (info.message) {
    error_set_text(TypeError, info.message);
    return;
  }
  // Without a position the message stands alone, for example "integer<i>, None"; with one it is
  // completed, as in "open, argument 2: expected string, None found".
  if (iarg == 0) {
    error_set_text(TypeError, msg);
    return;
  }
  char path[MAX_GROUP_NESTING * 16 + 1];
  size_t len = 0;
  path[0] = '\0';
  // The path is stored 1-based and printed 0-based. For "(i(ii))" with the last integer wrong, the
  // slots are 2, 2, 0 and the text is ", item 1, item 1".
  for (int k = 0; k < MAX_GROUP_NESTING && levels[k] > 0; ++k) {
    int n = std::snprintf(path + len, sizeof path - len, ", item %d", levels[k] - 1);
    // snprintf has already terminated the buffer when a piece does not fit, so stopping here
    // leaves a valid, shorter path.
    if (n < 0 || static_cast<size_t>(n) >= sizeof path - len) break;
    len += static_cast<size_t>(n);
  }
  error_format(TypeError, "%s%sargument %d%s: expected %s found", info.fname ? info.fname : "",
               info.fname ? ", " : "", iarg, path, msg);
}

const char* function_name(const FormatInfo& info) { return info.fname ? info.fname : "function"; }

// "%s requires %s %d argument%s; %d given", or the ';' message.
void report_count(const FormatInfo& info, int given) {
  if (info.message) {
    error_set_text(TypeError, info.message);
    return;
  }
  // With min 1 and max 3, no arguments gives "at least 1 argument" and four give "at most 3
  // arguments"; when min equals max the wording is "exactly" on either side. Callers must have
  // found the count out of range first.
  const char* how = info.min == info.max ? "exactly" : (given < info.min ? "at least" : "at most");
  int number = given < info.min ? info.min : info.max;
  error_format(TypeError, "%s requires %s %d argument%s; %d given", function_name(info), how,
               number, number == 1 ? "" : "s", given);
}

// Converts the first n items of a tuple with the next units of the format.
int convert_positional(Object* args, int n, const char** p_format, va_list* va,
                       const FormatInfo& info) {
  char msgbuf[MSGBUF_SIZE];
  Levels levels;
  for (int i = 0; i < n; ++i) {
    // The bar is no unit and convert_item would reject it, so it is stepped over just before the
    // unit that follows it.
    if (**p_format == '|') ++*p_format;
    const char* msg = convert_item(tuple_item(args, i), p_format, va, levels.at, 0, msgbuf);
    if (msg) {
      report_failure(i + 1, msg, levels.at, info);
      return 0;
    }
  }
  return 1;
}

// "O", maybe followed by a function name or an error message.
inline bool is_single_object_format(const char* format) {
  return format[0] == 'O' && (format[1] == '\0' || format[1] == ':' || format[1] == ';');
}

int vgetargs_tuple(Object* args, const char* format, va_list* va) {
  // One object given for the format of one object: no scanning.
  if (args && is_tuple(args) && tuple_len(args) == 1 && is_single_object_format(format)) {
    *va_arg(*va, Object**) = tuple_item(args, 0);
    return 1;
  }
  FormatInfo info = scan_format(format);
  if (!args || !is_tuple(args)) {
    error_set_text(SystemError, "new style getargs format but argument is not a tuple");
    return 0;
  }
  // With fewer arguments than units, conversion stops after n and the targets of the remaining
  // optional units are not written. For "i|i" and one argument the second int keeps its old value,
  // so callers must set defaults beforehand.
  int n = tuple_len(args);
  if (n < info.min || n > info.max) {
    report_count(info, n);
    return 0;
  }
  return convert_positional(args, n, &format, va, info);
}

}  // namespace

// ---------------------------------------------------------------------------
// getargs entry points.

int getargs(Object* args, const char* format, ...) {
  // The most common format, one object, needs no scanning.
  if (args && is_single_object_format(format)) {
    va_list va;
    va_start(va, format);
    *va_arg(va, Object**) = args;
    va_end(va);
    return 1;
  }
  FormatInfo info = scan_format(format);
  if (info.max == 0) {
    // Here null `args` stands for a call without arguments; any object at all, even an empty
    // tuple, is one too many.
    if (!args) return 1;
    error_format(TypeError, "%s requires no arguments", function_name(info));
    return 0;
  }
  // `args` is converted as the single unit itself. Several arguments arrive as one tuple and need
  // a bracketed format: "(ii)" is one unit and is accepted, while "ii" counts two and "|i" has
  // minimum 0, so both end in the SystemError below.
  if (info.max == 1 && info.min == 1) {
    if (!args) {
      error_format(TypeError, "%s requires at least one argument", function_name(info));
      return 0;
    }
    va_list va;
    va_start(va, format);
    char msgbuf[MSGBUF_SIZE];
    Levels levels;
    const char* f = format;
    const char* msg = convert_item(args, &f, &va, levels.at, 0, msgbuf);
    va_end(va);
    if (msg) {
      // A group unpacks several arguments: its item path gives the position.
      report_failure(levels.at[0], msg, levels.at + 1, info);
      return 0;
    }
    return 1;
  }
  error_set_text(SystemError, "old style getargs format uses new features");
  return 0;
}

int getargs_tuple(Object* args, const char* format, ...) {
  va_list va;
  va_start(va, format);
  int r = vgetargs_tuple(args, format, &va);
  va_end(va);
  return r;
}

int getargs_tuple_va(Object* args, const char* format, va_list va) {
  va_list copy;
  // A va_list parameter may have decayed to a pointer where va_list is an array type, so its
  // address need not be a va_list*. The local copy has the right type, and the caller's own list
  // is not advanced.
  va_copy(copy, va);
  int r = vgetargs_tuple(args, format, &copy);
  va_end(copy);
  return r;
}

namespace {

// Skips the targets of the unit at *p_format; false for an unknown code.
bool skip_unit(const char** p_format, va_list* va) {
  // Must read as many pointers per unit as convert_simple does, or each later target would be
  // taken from the wrong place: one for "i", two for "s#", "O!", "O?" and "O&". A unit added there
  // needs a case here too.
  const char* format = *p_format;
  char c = *format++;
  switch (c) {
    case 'b': case 'h': case 'i': case 'l': case 'f': case 'd': case 'D': case 'c':
    case 'S':
      (void)va_arg(*va, void*);
      break;
    case 's':
    case 'z':
      (void)va_arg(*va, void*);
      if (*format == '#') {
        ++format;
        (void)va_arg(*va, void*);
      }
      break;
    case 'O':
      if (*format == '!' || *format == '&' || *format == '?') {
        ++format;
        (void)va_arg(*va, void*);
      }
      (void)va_arg(*va, void*);
      break;
    default:
      return false;
  }
  *p_format = format;
  return true;
}

// A borrowed value of the keyword dictionary, null when absent; lookup
// errors are cleared.
Object* keyword_value(Object* kw, const char* name) {
  Object* v = dict_get_text(kw, name);
  if (!v && error_current()) error_clear();
  return v;
}

int vgetargs_keywords(Object* args, Object* kw, const char* format, const char* const* kwlist,
                      va_list* va) {
  FormatInfo info = scan_format(format);
  // skip_unit cannot step over the targets of a group, so groups are refused at the start.
  if (info.has_group) {
    error_set_text(SystemError, "tuple found in format when using keyword arguments");
    return 0;
  }
  if (!args || !is_tuple(args)) {
    error_set_text(SystemError, "new style getargs format but argument is not a tuple");
    return 0;
  }
  if (kw && !is_dict(kw)) {
    error_set_text(SystemError, "non-dictionary object received when keyword dictionary expected");
    return 0;
  }
  int n = tuple_len(args);
  if (kw) {
    // A name whose position is already filled may not be given again as a keyword. This also lets
    // the final count treat each leftover key as unknown.
    for (int i = 0; i < n && kwlist[i]; ++i) {
      if (keyword_value(kw, kwlist[i])) {
        error_format(TypeError, "keyword parameter %s redefined", kwlist[i]);
        return 0;
      }
    }
  }
  int nkwlist = 0;
  while (kwlist[nkwlist]) ++nkwlist;
  int supplied = n;
  if (kw) {
    // Only required units are looked up, so optional keywords do not raise the count. For "ii|i"
    // with one positional argument and the second name in `kw`, supplied is 1 + 1 = 2 and passes;
    // without that name it is 1 and is reported.
    for (int i = n; i < info.min && i < nkwlist; ++i)
      if (keyword_value(kw, kwlist[i])) ++supplied;
  }
  if (supplied < info.min || supplied > info.max) {
    report_count(info, supplied);
    return 0;
  }
  const char* f = format;
  if (!convert_positional(args, n, &f, va, info)) return 0;
  if (!kw) return 1;
  // The loop below indexes kwlist up to info.max - 1, so the list must have one name for each
  // unit.
  if (nkwlist != info.max) {
    error_set_text(SystemError, "number of items in format string and keyword list do not match");
    return 0;
  }
  int used = 0;
  char msgbuf[MSGBUF_SIZE];
  Levels levels;
  // The format pointer and va continue where the positional arguments stopped. Each unit must
  // consume its targets whether or not its keyword is present, and an absent one leaves them
  // unchanged.
  for (int i = n; i < info.max; ++i) {
    if (*f == '|') ++f;
    Object* value = keyword_value(kw, kwlist[i]);
    if (value) {
      const char* msg = convert_item(value, &f, va, levels.at, 0, msgbuf);
      if (msg) {
        report_failure(i + 1, msg, levels.at, info);
        return 0;
      }
      ++used;
    } else if (!skip_unit(&f, va)) {
      levels.at[0] = 0;
      report_failure(i + 1, "impossible<bad format char>", levels.at, info);
      return 0;
    }
  }
  // `used` counts the keywords matched above, so a larger dictionary holds a key that no unit
  // took. The search runs only in that case, to find a name for the message.
  if (used < dict_size(kw)) {
    int pos = 0;
    Object* key;
    Object* value;
    while (dict_next(kw, &pos, &key, &value)) {
      bool known = false;
      // A key that is not a string can match no name and is reported by its type's name.
      if (is_string(key)) {
        for (int i = 0; i < nkwlist && !known; ++i)
          known = std::strcmp(str_chars(key), kwlist[i]) == 0;
      }
      if (!known) {
        error_format(TypeError, "%s is an invalid keyword argument for this function",
                     is_string(key) ? str_chars(key) : key->type->name);
        return 0;
      }
    }
  }
  return 1;
}

}  // namespace

int getargs_keywords(Object* args, Object* kw, const char* format, const char* const* kwlist,
                     ...) {
  va_list va;
  va_start(va, kwlist);
  int r = vgetargs_keywords(args, kw, format, kwlist, &va);
  va_end(va);
  return r;
}

// ---------------------------------------------------------------------------
// mkvalue.

namespace {

inline bool is_separator(char c) { return c == ' ' || c == '\t' || c == ',' || c == ':'; }

// Number of items up to `endchar` at depth 0; -1 with SystemError when the
// format ends inside brackets.
int count_items(const char* format, char endchar) {
  int count = 0;
  int level = 0;
  // The end character counts only outside nested brackets: "(ii)s#" up to its end gives 2, one for
  // the group and one for s. Any closing bracket lowers the level here; whether its kind fits is
  // left to close_group.
  while (level > 0 || *format != endchar) {
    switch (*format) {
      case '\0':
        error_set_text(SystemError, "unmatched paren in format");
        return -1;
      case '(':
      case '[':
      case '{':
        if (level == 0) ++count;
        ++level;
        break;
      case ')':
      case ']':
      case '}':
        --level;
        break;
      case '#':
      case '&':
      case ',':
      case ':':
      case ' ':
      case '\t':
        break;
      default:
        if (level == 0) ++count;
    }
    ++format;
  }
  return count;
}

Ref<> build_value(const char** p_format, va_list* va);

// Requires the closing bracket (after any separators) and steps over it.
bool close_group(const char** p_format, char endchar) {
  while (is_separator(**p_format)) ++*p_format;
  if (**p_format != endchar) {
    error_set_text(SystemError, "Unmatched paren in format");
    return false;
  }
  // The outermost tuple is closed by the terminating null, which must not be stepped over.
  if (endchar) ++*p_format;
  return true;
}

// Builds a tuple or list (made by `make`, filled by `set`) of the next `n`
// values, then steps over the closing bracket.
Ref<> build_sequence(const char** p_format, va_list* va, char endchar, int n,
                     Ref<> (*make)(int64_t), int (*set)(Object*, int, Ref<>)) {
  Ref<> seq = make(n);
  if (!seq) return nullptr;
  for (int i = 0; i < n; ++i) {
    Ref<> v = build_value(p_format, va);
    if (!v) return nullptr;
    set(seq, i, std::move(v));
  }
  if (!close_group(p_format, endchar)) return nullptr;
  return seq;
}

Ref<> build_tuple(const char** p_format, va_list* va, char endchar, int n) {
  return build_sequence(p_format, va, endchar, n, make_tuple, tuple_set);
}

Ref<> build_list(const char** p_format, va_list* va, char endchar, int n) {
  return build_sequence(p_format, va, endchar, n, make_list, list_set);
}

// `n` counts keys and values together, so "{s:i,s:i}" comes in with 4 and makes two rounds. With
// an odd count, as in "{s:i,s}", the last value finds the "}" and build_value raises SystemError.
Ref<> build_dict(const char** p_format, va_list* va, char endchar, int n) {
  Ref<> d = make_dict();
  if (!d) return nullptr;
  for (int i = 0; i < n; i += 2) {
    Ref<> k = build_value(p_format, va);
    if (!k) return nullptr;
    Ref<> v = build_value(p_format, va);
    if (!v) return nullptr;
    if (dict_set(d, k, v) != 0) return nullptr;
  }
  if (!close_group(p_format, endchar)) return nullptr;
  return d;
}

Ref<> build_value(const char** p_format, va_list* va) {
  for (;;) {
    // The pointer moves past the character before it is examined, so the bracket cases start at
    // their first inner unit and modifiers are found at **p_format. Separators simply go round the
    // loop again.
    char c = *(*p_format)++;
    switch (c) {
      case '(': {
        int n = count_items(*p_format, ')');
        if (n < 0) return nullptr;
        return build_tuple(p_format, va, ')', n);
      }
      case '[': {
        int n = count_items(*p_format, ']');
        if (n < 0) return nullptr;
        return build_list(p_format, va, ']', n);
      }
      case '{': {
        int n = count_items(*p_format, '}');
        if (n < 0) return nullptr;
        return build_dict(p_format, va, '}', n);
      }
      case 'b':
      case 'h':
      case 'i':
        // char and short arguments are promoted to int when passed through "...", so all three
        // letters read an int. For the same reason "c" reads an int and "f" a double.
        return make_int(va_arg(*va, int));
      case 'l':
        return make_int(va_arg(*va, int32_t));
      case 'c': {
        char ch = static_cast<char>(va_arg(*va, int));
        return make_string(&ch, 1);
      }
      case 'd':
      case 'f':
        return make_float(va_arg(*va, double));
      case 's':
      case 'z': {
        const char* str = va_arg(*va, const char*);
        int64_t n = -1;
        if (**p_format == '#') {
          ++*p_format;
          // The length is read before the null test so that va stays in step even when the string
          // is null. A negative length falls back to strlen.
          n = va_arg(*va, int);
        }
        if (!str) return new_none();
        if (n < 0) n = static_cast<int64_t>(std::strlen(str));
        return make_string(str, n);
      }
      case 'O':
      case 'S': {
        if (**p_format == '&') {
          ++*p_format;
          mkvalue_converter convert = va_arg(*va, mkvalue_converter);
          void* p = va_arg(*va, void*);
          return convert(p);
        }
        Object* v = va_arg(*va, Object*);
        // An error already pending is kept, so the result of a failed call can be passed straight
        // in and its own error reaches the caller.
        if (!v) {
          if (!error_current()) error_set_text(SystemError, "NULL object passed to mkvalue");
          return nullptr;
        }
        // The caller keeps its own reference; the value built here holds a new one.
        return newref(v);
      }
      case ' ':
      case '\t':
      case ',':
      case ':':
        break;
      default:
        error_set_text(SystemError, "bad format char passed to mkvalue");
        return nullptr;
    }
  }
}

Ref<> vmkvalue(const char* format, va_list* va) {
  int n = count_items(format, '\0');
  if (n < 0) return nullptr;
  // The number of units decides the shape: "" gives None, "i" the bare integer, "(i)" a 1-tuple,
  // and "ii" a 2-tuple without brackets.
  if (n == 0) return new_none();
  const char* f = format;
  if (n == 1) return build_value(&f, va);
  return build_tuple(&f, va, '\0', n);
}

// Builds the argument tuple of a call; a null format means no arguments.
Ref<> build_arguments(const char* format, va_list* va, bool* ok) {
  *ok = true;
  // Null is returned both here and on failure, so callers must test `ok` and not the result.
  if (!format) return nullptr;
  Ref<> args = vmkvalue(format, va);
  if (!args) {
    *ok = false;
    return nullptr;
  }
  // "ii" passes because two units already make a tuple, but a single argument has to be written
  // "(i)". An empty format gives None and is refused; "()" gives an empty tuple.
  if (!is_tuple(args)) {
    error_set_text(TypeError, "argument list must be a tuple");
    *ok = false;
    return nullptr;
  }
  return args;
}

}  // namespace

Ref<> mkvalue(const char* format, ...) {
  va_list va;
  va_start(va, format);
  Ref<> r = vmkvalue(format, &va);
  va_end(va);
  return r;
}

Ref<> mkvalue_va(const char* format, va_list va) {
  va_list copy;
  va_copy(copy, va);
  Ref<> r = vmkvalue(format, &copy);
  va_end(copy);
  return r;
}

Ref<> call_with_format(Object* callable, const char* format, ...) {
  // A pending error is kept, so the result of a failed lookup can be passed in directly.
  if (!callable) {
    if (!error_current()) error_set_text(SystemError, "null argument to internal routine");
    return nullptr;
  }
  va_list va;
  va_start(va, format);
  bool ok;
  Ref<> args = build_arguments(format, &va, &ok);
  va_end(va);
  // Checked after va_end so that the list is ended on both paths. With a null format `args` is
  // null here and call_object receives it as such.
  if (!ok) return nullptr;
  return call_object(callable, args);
}

Ref<> call_method_with_format(Object* o, const char* name, const char* format, ...) {
  if (!o || !name) {
    if (!error_current()) error_set_text(SystemError, "null argument to internal routine");
    return nullptr;
  }
  // The attribute is looked up before any argument is built, so a missing method is reported first
  // and the variable arguments stay unread.
  Ref<> method = get_attribute(o, name);
  if (!method) return nullptr;
  va_list va;
  va_start(va, format);
  bool ok;
  Ref<> args = build_arguments(format, &va, &ok);
  va_end(va);
  if (!ok) return nullptr;
  return call_object(method, args);
}

}  // namespace quelm
