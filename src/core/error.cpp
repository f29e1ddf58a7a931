// The error indicator and the standard exceptions.
//
// The indicator is three process-wide references (type, value, traceback),
// each owned when non-null; it is empty when the type is null.  Plain
// pointers rather than Refs: nothing here may run at static destruction.
// The traceback component is reached only through traceback_fetch /
// traceback_store, which the traceback facility uses to grow the chain.
#include "core/error.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "core/memory.h"
#include "core/modsupport.h"
#include "eval/periodic.h"
#include "objects/classobject.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"
#include "runtime/traceback.h"

namespace quelm {

namespace {
Object* error_type = nullptr;
Object* error_value = nullptr;
Object* error_traceback = nullptr;
}  // namespace

// ---------------------------------------------------------------------------
// Traceback component.

Ref<> traceback_fetch() {
  Object* tb = error_traceback;
  error_traceback = nullptr;
  return steal(tb);
}

int traceback_store(Object* tb) {
  if (tb && tb->type != &TracebackType) {
    error_bad_internal_call();
    return -1;
  }
  xincref(tb);
  Object* old = error_traceback;
  error_traceback = tb;
  xdecref(old);
  return 0;
}

// ---------------------------------------------------------------------------
// Setting, inspecting and clearing.

void error_clear() {
  Object* t = error_type;
  Object* v = error_value;
  error_type = nullptr;
  error_value = nullptr;
  xdecref(t);
  xdecref(v);
  Ref<> tb = traceback_fetch();
}

void error_set_value(Object* exc, Object* value) {
  xincref(exc);
  xincref(value);
  error_clear();
  error_type = exc;
  error_value = value;
}

void error_set_type(Object* exc) { error_set_value(exc, nullptr); }

void error_set_text(Object* exc, const char* text) {
  // A string that can't be made leaves the exception with no value.
  Ref<> s = make_string_from_text(text);
  error_put_back(newref(exc), std::move(s), nullptr);
}

std::nullptr_t error_format(Object* exc, const char* fmt, ...) {
  char local[256];
  va_list va;
  va_start(va, fmt);
  int n = std::vsnprintf(local, sizeof local, fmt, va);
  va_end(va);
  if (n < 0) {
    error_set_text(exc, fmt);
    return nullptr;
  }
  if (static_cast<size_t>(n) < sizeof local) {
    error_set_text(exc, local);
    return nullptr;
  }
  char* buf = static_cast<char*>(mem_alloc(static_cast<size_t>(n) + 1));
  if (!buf) return error_no_memory();
  va_start(va, fmt);
  std::vsnprintf(buf, static_cast<size_t>(n) + 1, fmt, va);
  va_end(va);
  error_set_text(exc, buf);
  mem_free(buf);
  return nullptr;
}

Object* error_current() { return error_type; }

void error_take(Ref<>* type, Ref<>* value, Ref<>* traceback) {
  Ref<> t = steal(error_type);
  Ref<> v = steal(error_value);
  error_type = nullptr;
  error_value = nullptr;
  Ref<> tb = traceback_fetch();
  if (type) *type = std::move(t);
  if (value) *value = std::move(v);
  if (traceback) *traceback = std::move(tb);
}

void error_put_back(Ref<> type, Ref<> value, Ref<> traceback) {
  error_clear();
  error_type = type.release();
  error_value = value.release();
  traceback_store(traceback);  // takes its own reference; ours goes with the Ref
}

// ---------------------------------------------------------------------------
// Helpers for common errors.

int error_bad_argument() {
  error_set_text(TypeError, "illegal argument type for built-in operation");
  return 0;
}

std::nullptr_t error_no_memory() {
  error_set_type(MemoryError);
  return nullptr;
}

std::nullptr_t error_from_errno(Object* exc) {
  int e = errno;
  if (e == EINTR && dispatch_pending_signals() < 0) return nullptr;
  Ref<> v = mkvalue("(is)", e, std::strerror(e));
  if (!v) return nullptr;
  error_set_value(exc, v);
  return nullptr;
}

void error_bad_internal_call() {
  error_set_text(SystemError, "bad argument to internal function");
}

// ---------------------------------------------------------------------------
// Matching a raised exception against an except clause.

namespace {

// Nesting of tuples in an except clause is bounded without raising: the
// match runs while an exception is being handled, so it must not set one.
constexpr int MATCH_DEPTH_LIMIT = 1000;

bool matches(Object* exc, Object* cls, int depth) {
  if (!exc || !cls) return false;
  if (is_tuple(cls)) {
    if (depth >= MATCH_DEPTH_LIMIT) return false;
    int n = tuple_len(cls);
    for (int i = 0; i < n; ++i)
      if (matches(exc, tuple_item(cls, i), depth + 1)) return true;
    return false;
  }
  if (is_class(cls) && is_class(exc)) return is_subclass(exc, cls) != 0;
  return exc == cls;
}

}  // namespace

bool exception_matches(Object* exc, Object* cls) { return matches(exc, cls, 0); }

// ---------------------------------------------------------------------------
// Standard exceptions.

Object* AccessError = nullptr;
Object* AttributeError = nullptr;
Object* ConflictError = nullptr;
Object* EOFError = nullptr;
Object* IOError = nullptr;
Object* ImportError = nullptr;
Object* IndexError = nullptr;
Object* KeyError = nullptr;
Object* KeyboardInterrupt = nullptr;
Object* MemoryError = nullptr;
Object* NameError = nullptr;
Object* OverflowError = nullptr;
Object* RuntimeError = nullptr;
Object* SyntaxError = nullptr;
Object* SystemError = nullptr;
Object* SystemExit = nullptr;
Object* TypeError = nullptr;
Object* ValueError = nullptr;
Object* ZeroDivisionError = nullptr;

const StandardException standard_exceptions[] = {
    {"AccessError", &AccessError},
    {"AttributeError", &AttributeError},
    {"ConflictError", &ConflictError},
    {"EOFError", &EOFError},
    {"IOError", &IOError},
    {"ImportError", &ImportError},
    {"IndexError", &IndexError},
    {"KeyError", &KeyError},
    {"KeyboardInterrupt", &KeyboardInterrupt},
    {"MemoryError", &MemoryError},
    {"NameError", &NameError},
    {"OverflowError", &OverflowError},
    {"RuntimeError", &RuntimeError},
    {"SyntaxError", &SyntaxError},
    {"SystemError", &SystemError},
    {"SystemExit", &SystemExit},
    {"TypeError", &TypeError},
    {"ValueError", &ValueError},
    {"ZeroDivisionError", &ZeroDivisionError},
    {nullptr, nullptr},
};

int init_standard_exceptions() {
  for (const StandardException* e = standard_exceptions; e->name; ++e) {
    if (*e->slot) continue;  // made by an earlier call; identity must not change
    Ref<> s = make_string_from_text(e->name);
    if (!s) return -1;
    *e->slot = s.release();
  }
  return 0;
}

}  // namespace quelm
