// The error indicator and the standard exceptions.
//
// A failing operation sets the process-wide indicator (type, value,
// traceback) and returns its failure value: a null Ref, or -1.  Callers test
// the result and pass the failure up.  The standard exceptions are string
// objects matched by identity; they are made once at start-up by
// `init_standard_exceptions` and live for the whole run.
#pragma once

#include <cstddef>

#include "core/object.h"

namespace quelm {

/// Raises `exc` with no value.
void error_set_type(Object* exc);
/// Raises `exc` with `value` (both borrowed; the indicator takes references).
void error_set_value(Object* exc, Object* value);
/// Raises `exc` with a new string made from `text`.
void error_set_text(Object* exc, const char* text);
/// Raises `exc` with a message built printf-style.  The message grows as
/// needed; callers bound interpolated names with "%.200s" where users see it.
std::nullptr_t error_format(Object* exc, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
/// The current exception type, borrowed; null when no error is set.
Object* error_current();
/// Moves the three components out; the indicator is left empty.
void error_take(Ref<>* type, Ref<>* value, Ref<>* traceback);
/// Clears, then installs the three components, taking over the references.
void error_put_back(Ref<> type, Ref<> value, Ref<> traceback);
/// Releases the three components.
void error_clear();
/// TypeError "illegal argument type for built-in operation"; returns 0.
int error_bad_argument();
/// MemoryError with no value; returns null.
std::nullptr_t error_no_memory();
/// Raises `exc` with (errno, strerror(errno)); runs pending signal handlers
/// first when errno is EINTR.  Returns null.
std::nullptr_t error_from_errno(Object* exc);
/// SystemError "bad argument to internal function".
void error_bad_internal_call();
/// True when `exc` (the raised type) matches the except-clause value `cls`:
/// identity, subclass for classes, any element for tuples (recursively).
bool exception_matches(Object* exc, Object* cls);

/// The traceback store of the error indicator.  The traceback facility keeps
/// the traceback separately; these hooks are how the indicator reaches it.
Ref<> traceback_fetch();
/// Stores a traceback object or null; -1 with SystemError for anything else.
int traceback_store(Object* tb);

// The standard exceptions (borrowed, made at start-up).
extern Object* AccessError;
extern Object* AttributeError;
extern Object* ConflictError;
extern Object* EOFError;
extern Object* IOError;
extern Object* ImportError;
extern Object* IndexError;
extern Object* KeyError;
extern Object* KeyboardInterrupt;
extern Object* MemoryError;
extern Object* NameError;
extern Object* OverflowError;
extern Object* RuntimeError;
extern Object* SyntaxError;
extern Object* SystemError;
extern Object* SystemExit;
extern Object* TypeError;
extern Object* ValueError;
extern Object* ZeroDivisionError;

/// One standard exception: its name and the variable that holds it.
struct StandardException {
  const char* name;
  Object** slot;
};
/// The nineteen standard exceptions in alphabetical order, null-terminated.
extern const StandardException standard_exceptions[];

/// Makes the standard exception strings; 0, or -1 when memory ran out.
int init_standard_exceptions();

}  // namespace quelm
