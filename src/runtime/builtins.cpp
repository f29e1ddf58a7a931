// The __builtin__ module: the 48 built-in functions, None, Ellipsis and the
// standard exceptions.
//
// Every function takes its arguments as one tuple (ARGS_AS_TUPLE) and parses
// them with the format given in its table; the text after ':' or ';' in a
// format is part of the function's error messages.  The module and its
// dictionary are held for the whole run; the dictionary is the built-in
// namespace used when no frame is running.

#include "runtime/builtins.h"

#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "compiler/code.h"
#include "core/abstract.h"
#include "core/error.h"
#include "core/memory.h"
#include "core/modsupport.h"
#include "eval/call.h"
#include "eval/ceval.h"
#include "frontend/graminit.h"
#include "frontend/tokenizer.h"
#include "objects/classobject.h"
#include "objects/complexobject.h"
#include "objects/dictobject.h"
#include "objects/fileobject.h"
#include "objects/floatobject.h"
#include "objects/intobject.h"
#include "objects/listobject.h"
#include "objects/longobject.h"
#include "objects/moduleobject.h"
#include "objects/rangeobject.h"
#include "objects/sliceobject.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"
#include "runtime/import.h"
#include "runtime/run.h"
#include "runtime/sysmodule.h"

namespace quelm {

namespace {

// Implements the functions scripts can call without an import and publishes them in one module
// dictionary. A call arrives with an argument tuple, is parsed into borrowed pointers that the
// tuple keeps alive, and is passed on to a type's slot table or to another part of the
// interpreter; a null result means an error is set. Functions that walk sequences share helpers
// deciding whether an IndexError is the normal end, and those that run source text share the
// choice of namespaces. init_builtins must run before the module or its dictionary is asked for.
Object* builtin_mod = nullptr;    // owned
Object* builtin_dict_ = nullptr;  // owned

const NumberOps* numops(Object* o) { return o->type->number; }
const SequenceOps* seqops(Object* o) { return o->type->sequence; }

// Returns a null reference so that a caller can set the error and leave in one statement.
Ref<> type_error(const char* msg) {
  error_set_text(TypeError, msg);
  return nullptr;
}

Ref<> value_error(const char* msg) {
  error_set_text(ValueError, msg);
  return nullptr;
}

/// Stores the current built-ins under "__builtins__" when `globals` lacks
/// them.  0 or -1.
int ensure_builtins(Object* globals) {
  if (dict_get_text(globals, "__builtins__")) return 0;
  // A null lookup means either a missing key or a failed lookup; only the error state tells them
  // apart.
  if (error_current()) return -1;
  return dict_set_text(globals, "__builtins__", current_builtins());
}

/// The namespace defaults of eval and execfile.  0 or -1.
int default_namespaces(Object** globals, Object** locals) {
  // With neither namespace given, both come from the running frame. With only globals given,
  // locals becomes the same dictionary, so assignments made by the code land in globals. The
  // pointers stay borrowed throughout.
  if (!*globals) {
    *globals = current_globals();
    if (!*locals) *locals = current_locals();
  } else if (!*locals) {
    *locals = *globals;
  }
  if (!*globals || !*locals) {
    error_set_text(SystemError, "no current globals or locals");
    return -1;
  }
  // The dictionary the code will run in gains a "__builtins__" entry if it had none, even when the
  // caller supplied it.
  return ensure_builtins(*globals);
}

// Only spaces and tabs are skipped, not newlines. Leading blanks would otherwise count as
// indentation at the start of an expression.
const char* skip_blanks(const char* s) {
  while (*s == ' ' || *s == '\t') ++s;
  return s;
}

/// After seq_item failed at index `i`: true, with the error cleared, when
/// the failure is the IndexError that ends a sequence of at least `len`
/// items; false when it is a real error.
bool sequence_ended(int i, int len) {
  // With a reported length of 5, an IndexError at index 3 is passed on as an error, while one at
  // index 5 ends the walk. Callers that never asked for a length pass 0, so an IndexError at any
  // index ends theirs.
  if (i < len || error_current() != IndexError) return false;
  error_clear();
  return true;
}

/// Stores `item` at index `i` of `list`, appending when the list is only
/// `i` long.  0 or -1.
int put_item(Object* list, int i, Ref<> item) {
  // Indexes must arrive in order without gaps: an index beyond the current length would be
  // appended at the wrong place. list_set takes over the reference, whereas after list_append the
  // local one is released on return.
  if (i < list_len(list)) return list_set(list, i, std::move(item));
  return list_append(list, item);
}

/// Cuts `list` to its first `n` items.  0 or -1.
int truncate_list(Object* list, int n) {
  if (n >= list_len(list)) return 0;
  // A null replacement deletes the range from n to the end.
  return list_set_slice(list, n, list_len(list), nullptr);
}

/// The one-argument numeric built-ins (abs, float, int, long, hex, oct):
/// the argument's own number slot, TypeError `message` when it has none.
Ref<> number_slot_call(Object* args, const char* format, unary_fn NumberOps::*slot,
                       const char* message) {
  // The slot is passed as a pointer to a member of NumberOps, so one body serves every conversion.
  // The slot's result is returned as it is, without a check of its type.
  Object* v;
  if (!getargs_tuple(args, format, &v)) return nullptr;
  const NumberOps* nb = numops(v);
  if (!nb || !(nb->*slot)) return type_error(message);
  return (nb->*slot)(v);
}

/// What dir() and vars() look at: the argument's __dict__ (TypeError
/// `message` when it has none), or the current local namespace.
Ref<> namespace_of(Object* v, const char* message) {
  // Whatever error the attribute lookup raised is replaced by the TypeError. The attribute is not
  // required to be a dictionary, so a caller that needs one must test for it.
  if (v) {
    Ref<> d = get_attribute(v, "__dict__");
    if (!d) {
      error_clear();
      return type_error(message);
    }
    return d;
  }
  Object* l = current_locals();
  if (!l) {
    if (!error_current()) error_set_text(SystemError, "no locals!?");
    return nullptr;
  }
  return newref(l);
}

// ---------------------------------------------------------------------------

Ref<> bi_import(Object*, Object* args) {
  const char* name;
  Object *g = nullptr, *l = nullptr, *from = nullptr;
  if (!getargs_tuple(args, "s|OOO:__import__", &name, &g, &l, &from)) return nullptr;
  return import_by_name(name);
}

Ref<> bi_abs(Object*, Object* args) {
  return number_slot_call(args, "O:abs", &NumberOps::nb_absolute, "abs() requires numeric argument");
}

Ref<> bi_apply(Object*, Object* args) {
  Object *func, *a = nullptr, *kw = nullptr;
  if (!getargs_tuple(args, "O|OO:apply", &func, &a, &kw)) return nullptr;
  if (a && !is_tuple(a)) return type_error("apply() 2nd argument must be tuple");
  if (kw && !is_dict(kw)) return type_error("apply() 3rd argument must be dictionary");
  return call_object(func, a, kw);
}

Ref<> bi_callable(Object*, Object* args) {
  Object* v;
  if (!getargs_tuple(args, "O:callable", &v)) return nullptr;
  return make_int(is_callable(v));
}

Ref<> bi_chr(Object*, Object* args) {
  int32_t x;
  if (!getargs_tuple(args, "l:chr", &x)) return nullptr;
  // The range is checked on the full integer, before the narrowing to char that would turn 256
  // into 0.
  if (x < 0 || x >= 256) return value_error("chr() arg not in range(256)");
  char c = char(x);
  return make_string(&c, 1);
}

Ref<> bi_cmp(Object*, Object* args) {
  Object *a, *b;
  if (!getargs_tuple(args, "OO:cmp", &a, &b)) return nullptr;
  // Type compare functions may return any signed number, such as a difference of first bytes or of
  // lengths, so the result is reduced to -1, 0 or 1. The error state has to be tested separately,
  // because -1 is also a valid answer.
  int c = compare_objects(a, b);
  if (error_current()) return nullptr;  // nesting too deep to compare
  return make_int(c < 0 ? -1 : c > 0 ? 1 : 0);
}

Ref<> bi_coerce(Object*, Object* args) {
  Object *a, *b;
  if (!getargs_tuple(args, "OO:coerce", &a, &b)) return nullptr;
  if (coerce_numbers(&a, &b) < 0) return nullptr;
  // On success coerce_numbers has replaced both pointers by references this function owns. They
  // are held here so that they are released after the result tuple has taken its own.
  Ref<> ra = steal(a), rb = steal(b);
  return mkvalue("(OO)", a, b);
}

Ref<> bi_compile(Object*, Object* args) {
  const char *text, *filename, *mode;
  if (!getargs_tuple(args, "sss:compile", &text, &filename, &mode)) return nullptr;
  // The mode picks the grammar symbol parsing starts from: a whole file, a single expression or
  // one interactive statement.
  int start;
  if (strcmp(mode, "exec") == 0)
    start = file_input;
  else if (strcmp(mode, "eval") == 0)
    start = eval_input;
  else if (strcmp(mode, "single") == 0)
    start = single_input;
  else
    return value_error("compile() mode must be 'exec' or 'eval' or 'single'");
  return compile_source_text(text, filename, start);
}

/// Real and imaginary parts of a complex() argument.
bool complex_parts(Object* o, double* re, double* im) {
  if (is_complex(o)) {
    *re = complex_real(o);
    *im = complex_imag(o);
    return true;
  }
  // The caller must already have checked that the object has an nb_float slot; it is called here
  // without a test.
  Ref<> f = numops(o)->nb_float(o);
  if (!f) return false;
  if (!is_float(f)) {
    error_set_text(TypeError, "nb_float should return float object");
    return false;
  }
  *re = float_value(f);
  *im = 0.0;
  return true;
}

Ref<> bi_complex(Object*, Object* args) {
  Object *r, *i = nullptr;
  if (!getargs_tuple(args, "O|O:complex", &r, &i)) return nullptr;
  // Both arguments are checked before either is converted, so no user conversion code runs when
  // the other argument is unusable.
  if (!numops(r) || !numops(r)->nb_float || (i && (!numops(i) || !numops(i)->nb_float)))
    return type_error("complex() argument can't be converted to complex");
  double rr, ri, ir = 0.0, ii = 0.0;
  if (!complex_parts(r, &rr, &ri)) return nullptr;
  if (i && !complex_parts(i, &ir, &ii)) return nullptr;
  // Computes r + i*j where both may be complex. For complex(1+2j, 3+4j) the parts are 1, 2, 3 and
  // 4, giving 1 - 4 = -3 and 2 + 3 = 5, that is -3+5j.
  return make_complex(rr - ii, ri + ir);
}

Ref<> bi_delattr(Object*, Object* args) {
  Object *v, *name;
  if (!getargs_tuple(args, "OS:delattr", &v, &name)) return nullptr;
  // A null value asks the attribute setter to delete the attribute.
  if (set_attribute_obj(v, name, nullptr) < 0) return nullptr;
  return new_none();
}

Ref<> bi_dir(Object*, Object* args) {
  Object* v = nullptr;
  if (!getargs_tuple(args, "|O:dir", &v)) return nullptr;
  Ref<> d = namespace_of(v, "dir() argument must have __dict__ attribute");
  if (!d) return nullptr;
  // Only a real dictionary gives sorted names. Any other namespace object is asked for its own
  // keys(), returned in whatever order it gives, and a failing keys() counts as an empty
  // namespace.
  if (is_dict(d)) {
    Ref<> keys = dict_keys(d);
    if (!keys) return nullptr;
    if (list_sort(keys) < 0) return nullptr;
    return keys;
  }
  Ref<> keys = call_method_with_format(d, "keys", "()");
  if (!keys) {
    error_clear();
    return make_list(0);
  }
  return keys;
}

Ref<> bi_divmod(Object*, Object* args) {
  Object *a, *b;
  if (!getargs_tuple(args, "OO:divmod", &a, &b)) return nullptr;
  return number_divmod(a, b);
}

Ref<> bi_eval(Object*, Object* args) {
  Object *src, *globals = nullptr, *locals = nullptr;
  if (!getargs_tuple(args, "O|O!O!:eval", &src, &DictType, &globals, &DictType, &locals))
    return nullptr;
  if (default_namespaces(&globals, &locals) < 0) return nullptr;
  // A code object needs no parsing and runs directly. The namespaces were settled first, so
  // globals may have gained its built-ins entry even if the source is then rejected.
  if (is_code(src)) return run_code(src, globals, locals);
  if (!is_string(src)) return type_error("eval() argument 1 must be string or code object");
  // The parser receives C text, which would end at the first NUL and silently drop the rest. A
  // string of a digit and a NUL has strlen 1 but size 2 and is refused.
  if (int(strlen(str_chars(src))) != str_size(src))
    return value_error("embedded '\\0' in string arg");
  // The namespaces are borrowed from the caller's frame or the arguments,
  // both of which outlive this call.
  Ref<> keep = newref(src);
  // The text pointer refers to the characters inside src, which is why src is held until
  // evaluation ends.
  return exec_source_text(skip_blanks(str_chars(src)), eval_input, globals, locals);
}

Ref<> bi_execfile(Object*, Object* args) {
  const char* filename;
  Object *globals = nullptr, *locals = nullptr;
  if (!getargs_tuple(args, "s|O!O!:execfile", &filename, &DictType, &globals, &DictType, &locals))
    return nullptr;
  if (default_namespaces(&globals, &locals) < 0) return nullptr;
  FILE* fp = fopen_not_directory(filename, "r");
  // The error is built from errno, so nothing that could change errno may come between the failed
  // open and this line.
  if (!fp) return error_from_errno(IOError);
  Ref<> r = exec_source_stream(fp, filename, file_input, globals, locals);
  // Reached on success and failure alike, so the stream is closed even when the executed code
  // raised an error.
  fclose(fp);
  return r;
}

/// is_true of func(item), or of item itself when func is None.  -1 error.
int filter_test(Object* func, Object* item) {
  // With None the item's own truth decides and no call is made. Otherwise the three-way result
  // must be tested for -1 first, since a negative number would pass as true.
  if (func == None) return is_true(item);
  Ref<> a = mkvalue("(O)", item);
  if (!a) return -1;
  Ref<> r = call_object(func, a);
  if (!r) return -1;
  return is_true(r);
}

Ref<> bi_filter(Object*, Object* args) {
  Object *func, *seq;
  if (!getargs_tuple(args, "OO:filter", &func, &seq)) return nullptr;

  if (is_string(seq)) {
    // Each character is a non-empty string and therefore true, so None would keep them all.
    if (func == None) return newref(seq);
    int n = str_size(seq);
    // The null source gives an unfilled, unshared string even for length 1, where the shared
    // one-character strings must not be written to. It stays out of reach of func until it is
    // complete.
    Ref<> result = make_string(nullptr, n);
    if (!result) return nullptr;
    Ref<> keep = newref(seq);
    int j = 0;
    for (int i = 0; i < n; ++i) {
      Ref<> item = make_string(str_chars(seq) + i, 1);
      if (!item) return nullptr;
      int ok = filter_test(func, item);
      if (ok < 0) return nullptr;
      if (ok) str_chars(result)[j++] = str_chars(seq)[i];
    }
    // Resizing needs a string with a single reference. For an empty input the result is the shared
    // empty string, and the j != n test keeps it away from the resize.
    if (j != n && string_resize(&result, j) < 0) return nullptr;
    return result;
  }

  if (is_tuple(seq)) {
    int n = tuple_len(seq);
    // Has to leave here: make_tuple(0) would give the shared empty tuple, which tuple_resize
    // refuses because its count is above 1.
    if (n == 0) return newref(seq);
    Ref<> keep = newref(seq);
    Ref<> result = make_tuple(n);
    if (!result) return nullptr;
    int j = 0;
    for (int i = 0; i < n; ++i) {
      Object* item = tuple_item(seq, i);
      int ok = filter_test(func, item);
      if (ok < 0) return nullptr;
      // Kept items are packed to the front. Since j is never above i, the index is in range and
      // the result of tuple_set needs no test.
      if (ok) tuple_set(result, j++, newref(item));
    }
    if (tuple_resize(&result, j, false) < 0) return nullptr;
    return result;
  }

  const SequenceOps* sq = seqops(seq);
  if (!sq || !sq->seq_item || !sq->seq_length)
    return type_error("argument 2 to filter() must be a sequence type");
  int n = sq->seq_length(seq);
  if (n < 0) return nullptr;
  Ref<> result;
  // A list that only the argument tuple refers to is rewritten in place.
  if (is_list(seq) && seq->refcount == 1)
    result = newref(seq);
  else if (!(result = make_list(n)))
    return nullptr;
  // Taken only after the reference count was examined above; any earlier and the count could never
  // be 1, so no list would be reused.
  Ref<> keep = newref(seq);
  int j = 0;
  // The walk runs until the sequence reports its end, not until n, so items beyond the reported
  // length are also seen. When the list is rewritten in place, writes go to index j, which is
  // never above i, so no unread item is overwritten.
  for (int i = 0;; ++i) {
    Ref<> item = sq->seq_item(seq, i);
    if (!item) {
      if (sequence_ended(i, n)) break;
      return nullptr;
    }
    int ok = filter_test(func, item);
    if (ok < 0) return nullptr;
    if (ok && put_item(result, j++, std::move(item)) < 0) return nullptr;
  }
  // Removes the slots of rejected items, which are null in a new list and hold old items in a
  // reused one.
  if (truncate_list(result, j) < 0) return nullptr;
  return result;
}

Ref<> bi_float(Object*, Object* args) {
  return number_slot_call(args, "O:float", &NumberOps::nb_float,
                          "float() argument can't be converted to float");
}

Ref<> bi_getattr(Object*, Object* args) {
  Object *v, *name;
  if (!getargs_tuple(args, "OS:getattr", &v, &name)) return nullptr;
  return get_attribute_obj(v, name);
}

Ref<> bi_globals(Object*, Object* args) {
  if (!getargs_tuple(args, "")) return nullptr;
  Object* g = current_globals();
  // Without a running frame the answer is None, not an error.
  if (!g) return new_none();
  return newref(g);
}

Ref<> bi_hasattr(Object*, Object* args) {
  Object *v, *name;
  if (!getargs_tuple(args, "OS:hasattr", &v, &name)) return nullptr;
  Ref<> r = get_attribute_obj(v, name);
  // Any failure of the lookup counts as a missing attribute, including an error raised by user
  // code that computes it.
  if (!r) {
    error_clear();
    return make_int(0);
  }
  return make_int(1);
}

Ref<> bi_hash(Object*, Object* args) {
  Object* v;
  if (!getargs_tuple(args, "O:hash", &v)) return nullptr;
  int32_t h = hash_of(v);
  // The error state is tested as well, so a -1 returned without an error is passed on as a value.
  if (h == -1 && error_current()) return nullptr;
  return make_int(h);
}

Ref<> bi_hex(Object*, Object* args) {
  return number_slot_call(args, "O:hex", &NumberOps::nb_hex,
                          "hex() argument can't be converted to hex");
}

Ref<> bi_id(Object*, Object* args) {
  Object* v;
  if (!getargs_tuple(args, "O:id", &v)) return nullptr;
  // The object's address serves as its identity, so the number is unique only while the object
  // lives. Addresses up to 2^31 - 1 give an int and higher ones a long: 0x7FFFFFFF is an int,
  // 0x80000000 a long.
  uintptr_t a = reinterpret_cast<uintptr_t>(v);
  if (a <= uintptr_t(INT32_MAX)) return make_int(int32_t(a));
  return long_from_int64(int64_t(a));
}

/// Reads a line for raw_input / input.
Ref<> read_input_line(Object* prompt) {
  Object* in = sys_get("stdin");
  Object* out = sys_get("stdout");
  // Line editing is used only when sys.stdin and sys.stdout are still the process's own streams
  // and both are terminals. If a script has replaced either one, or input is piped, the general
  // path below runs.
  if (in && out && file_stream(in) == stdin && file_stream(out) == stdout &&
      isatty(fileno(stdin)) && isatty(fileno(stdout))) {
    // Declared outside the if, because the prompt's characters must stay alive during the read.
    Ref<> ptext;
    if (prompt) {
      ptext = to_str(prompt);
      if (!ptext) return nullptr;
    }
    size_t len = 0;
    char* line = prompt_read_line(ptext ? str_chars(ptext) : "", &len);
    // The reader reports two different endings: a null pointer is an interrupt, while an empty
    // buffer is end of input. An empty line is neither, as it still holds its newline and has
    // length 1.
    if (!line) {
      error_set_type(KeyboardInterrupt);
      return nullptr;
    }
    if (len == 0) {
      mem_free(line);
      error_set_type(EOFError);
      return nullptr;
    }
    // A last line ended by end of input has no newline, so it is removed only when present. The
    // buffer belongs to this function and is freed once the string has its copy.
    if (line[len - 1] == '\n') --len;
    Ref<> r = make_string(line, int64_t(len));
    mem_free(line);
    return r;
  }
  if (prompt) {
    if (!out) {
      error_set_text(RuntimeError, "lost sys.stdout");
      return nullptr;
    }
    // Writing the prompt may run user code that rebinds sys.stdout, which could destroy the file
    // while it is in use; the extra reference prevents that.
    Ref<> hold = newref(out);
    finish_soft_line();
    if (writeobject(prompt, hold, PRINT_RAW) != 0) return nullptr;
    if (FILE* fp = file_stream(hold)) fflush(fp);
  }
  in = sys_get("stdin");
  // Looked up again after the prompt was written, since that may have run code replacing or
  // deleting sys.stdin.
  if (!in) {
    error_set_text(RuntimeError, "lost sys.stdin");
    return nullptr;
  }
  Ref<> hold = newref(in);
  return readline_from(hold, -1);
}

Ref<> bi_raw_input(Object*, Object* args) {
  Object* prompt = nullptr;
  if (!getargs_tuple(args, "|O:[raw_]input", &prompt)) return nullptr;
  return read_input_line(prompt);
}

Ref<> bi_input(Object*, Object* args) {
  Object* prompt = nullptr;
  if (!getargs_tuple(args, "|O:[raw_]input", &prompt)) return nullptr;
  // The line object stays in this local until evaluation is over, as the parser reads straight
  // from its characters.
  Ref<> line = read_input_line(prompt);
  if (!line) return nullptr;
  if (int(strlen(str_chars(line))) != str_size(line))
    return type_error("embedded '\\0' in input line");
  Object *globals = nullptr, *locals = nullptr;
  // The arguments are never consulted for namespaces, so the expression always sees those of the
  // running frame.
  if (default_namespaces(&globals, &locals) < 0) return nullptr;
  return exec_source_text(skip_blanks(str_chars(line)), eval_input, globals, locals);
}

Ref<> bi_int(Object*, Object* args) {
  return number_slot_call(args, "O:int", &NumberOps::nb_int,
                          "int() argument can't be converted to int");
}

Ref<> bi_len(Object*, Object* args) {
  Object* v;
  if (!getargs_tuple(args, "O:len", &v)) return nullptr;
  // The sequence slot wins over the mapping slot for types that have both. A negative length means
  // the slot has already set an error.
  int n;
  if (seqops(v) && seqops(v)->seq_length)
    n = seqops(v)->seq_length(v);
  else if (v->type->mapping && v->type->mapping->map_length)
    n = v->type->mapping->map_length(v);
  else
    return type_error("len() of unsized object");
  if (n < 0) return nullptr;
  return make_int(n);
}

Ref<> bi_list(Object*, Object* args) {
  Object* v;
  if (!getargs_tuple(args, "O:list", &v)) return nullptr;
  const SequenceOps* sq = seqops(v);
  if (!sq || !sq->seq_item || !sq->seq_length)
    return type_error("list() argument must be a sequence");
  int n = sq->seq_length(v);
  if (n < 0) return nullptr;
  Ref<> list = make_list(n);
  if (!list) return nullptr;
  // Reads exactly the reported number of items. Unlike map() and filter(), an IndexError before
  // that count is an error, and items beyond it are not fetched.
  for (int i = 0; i < n; ++i) {
    Ref<> item = sq->seq_item(v, i);
    if (!item) return nullptr;
    if (list_set(list, i, std::move(item)) < 0) return nullptr;
  }
  return list;
}

Ref<> bi_locals(Object*, Object* args) {
  if (!getargs_tuple(args, "")) return nullptr;
  Object* l = current_locals();
  if (!l) return new_none();
  return newref(l);
}

Ref<> bi_long(Object*, Object* args) {
  return number_slot_call(args, "O:long", &NumberOps::nb_long,
                          "long() argument can't be converted to long");
}

Ref<> bi_map(Object*, Object* args) {
  // The number of arguments is open-ended, so the tuple is examined by hand and not through a
  // format.
  int nargs = tuple_len(args);
  if (nargs < 2) return type_error("map() requires at least two args");
  Object* func = tuple_item(args, 0);
  int nseq = nargs - 1;
  struct SeqState {
    Object* seq;
    int len;
    bool done;
  };
  auto* st = static_cast<SeqState*>(mem_alloc(sizeof(SeqState) * size_t(nseq)));
  if (!st) return error_no_memory();
  // Frees the state array on every return below, early errors included.
  struct Free {
    void* p;
    ~Free() { mem_free(p); }
  } free_st{st};
  int maxlen = 0;
  for (int k = 0; k < nseq; ++k) {
    Object* s = tuple_item(args, k + 1);
    const SequenceOps* sq = seqops(s);
    if (!sq || !sq->seq_item || !sq->seq_length)
      return error_format(TypeError, "argument %d to map() must be a sequence object", k + 2);
    int n = sq->seq_length(s);
    if (n < 0) return nullptr;
    st[k] = {s, n, false};
    // The longest reported length sizes the result. map(None, 'ab', (1,)) starts with room for 2
    // items.
    if (n > maxlen) maxlen = n;
  }
  Ref<> result = make_list(maxlen);
  if (!result) return nullptr;
  // Sequences that have ended supply None. In map(None, 'ab', (1,)), round 0 gives ('a', 1) and
  // round 1 gives ('b', None), as the tuple reports its end at index 1. In round 2 the string ends
  // too, no item is found, and the list is cut to 2.
  for (int i = 0;; ++i) {
    Ref<> argtuple;
    Ref<> single;
    // Only None with a single sequence needs no tuple: its items go straight into the result.
    if (func != None || nseq > 1) {
      argtuple = make_tuple(nseq);
      if (!argtuple) return nullptr;
    }
    bool any = false;
    for (int k = 0; k < nseq; ++k) {
      Ref<> item;
      // Once a sequence has signalled its end it is not asked again, even if it would have items
      // at later indexes.
      if (!st[k].done) {
        item = seqops(st[k].seq)->seq_item(st[k].seq, i);
        if (item)
          any = true;
        else if (sequence_ended(i, st[k].len))
          st[k].done = true;
        else
          return nullptr;
      }
      if (!item) item = new_none();
      if (argtuple)
        tuple_set(argtuple, k, std::move(item));
      else
        single = std::move(item);
    }
    if (!any) {
      // The list was made for the longest reported length: cut off the slots
      // that sequences ending early left unfilled.
      if (truncate_list(result, i) < 0) return nullptr;
      return result;
    }
    Ref<> value;
    if (func == None)
      value = argtuple ? std::move(argtuple) : std::move(single);
    else if (!(value = call_object(func, argtuple)))
      return nullptr;
    // Appends once the index passes the reserved slots, which happens when a sequence yields more
    // items than it reported.
    if (put_item(result, i, std::move(value)) < 0) return nullptr;
  }
}

Ref<> min_max(Object* args, bool want_max) {
  // With several arguments the argument tuple itself is the sequence compared. With none it is an
  // empty tuple, which ends in the ValueError below.
  Object* seq = args;
  if (tuple_len(args) == 1 && !getargs_tuple(args, "O:min/max", &seq)) return nullptr;
  const SequenceOps* sq = seqops(seq);
  if (!sq || !sq->seq_item) return type_error("min() or max() of non-sequence");
  Ref<> keep = newref(seq);
  Ref<> best;
  // The length slot is not used at all; the first IndexError ends the walk.
  for (int i = 0;; ++i) {
    Ref<> item = sq->seq_item(seq, i);
    if (!item) {
      if (sequence_ended(i, 0)) break;
      return nullptr;
    }
    if (!best) {
      best = std::move(item);
    } else {
      int c = compare_objects(item, best);
      if (error_current()) return nullptr;
      // The comparison is strict, so among equal items the first one met is kept.
      if (want_max ? c > 0 : c < 0) best = std::move(item);
    }
  }
  if (!best) return value_error("min() or max() of empty sequence");
  return best;
}

Ref<> bi_max(Object*, Object* args) { return min_max(args, true); }
Ref<> bi_min(Object*, Object* args) { return min_max(args, false); }

Ref<> bi_oct(Object*, Object* args) {
  return number_slot_call(args, "O:oct", &NumberOps::nb_oct,
                          "oct() argument can't be converted to oct");
}

Ref<> bi_open(Object*, Object* args) {
  const char* name;
  const char* mode = "r";
  int bufsize = -1;
  if (!getargs_tuple(args, "s|si:open", &name, &mode, &bufsize)) return nullptr;
  Ref<> f = open_file_object(name, mode);
  // Buffering is set only on a file that did open; the default of -1 is passed on when the caller
  // gave no size.
  if (f) set_file_buffer(f, bufsize);
  return f;
}

Ref<> bi_ord(Object*, Object* args) {
  char c;
  if (!getargs_tuple(args, "c:ord", &c)) return nullptr;
  // Going through unsigned char keeps bytes above 127 positive where char is signed: byte 0xFF
  // gives 255, not -1.
  return make_int(static_cast<unsigned char>(c));
}

Ref<> do_pow2(Object* x, Object* y) {
  // Instances are handled before any number slot is looked at. do_pow2 passes itself along so that
  // the operation can be tried again on other operands.
  if (is_instance(x) || is_instance(y)) return instance_binop(x, y, "__pow__", "__rpow__", do_pow2);
  if (!numops(x) || !numops(y)) return type_error("pow() requires numeric arguments");
  // A negative base is refused for every float exponent, whole ones included, so pow(-2, 2.0)
  // raises ValueError. Complex bases are exempt.
  if (!is_complex(x) && is_float(y)) {
    double xv = float_value_of(x);
    if (error_current()) return nullptr;
    if (xv < 0) return value_error("negative number to float power");
  }
  if (coerce_numbers(&x, &y) < 0) return nullptr;
  // Coercion replaced both pointers by owned references; these locals release them after the power
  // has been computed.
  Ref<> rx = steal(x), ry = steal(y);
  if (!numops(x)->nb_power) return type_error("pow() requires numeric arguments");
  return numops(x)->nb_power(x, y, None);
}

Ref<> bi_pow(Object*, Object* args) {
  Object *x, *y, *z = nullptr;
  if (!getargs_tuple(args, "OO|O:pow", &x, &y, &z)) return nullptr;
  if (!z || z == None) return do_pow2(x, y);
  // An instance as first operand receives all three values uncoerced and decides for itself what
  // to do with them.
  if (is_instance(x)) {
    if (!numops(x) || !numops(x)->nb_power) return type_error("pow() requires numeric arguments");
    return numops(x)->nb_power(x, y, z);
  }
  if (!numops(x) || !numops(y) || !numops(z)) return type_error("pow() requires numeric arguments");
  // Three pairwise coercions bring all operands to a common type: x with y, then x with z, then y
  // with z. For int, int and long the first leaves ints, the second makes x and z long, and the
  // third makes y long. Each step's results get their own owners, so a later failure releases the
  // earlier ones.
  Object *x1 = x, *y1 = y;
  if (coerce_numbers(&x1, &y1) < 0) return nullptr;
  Ref<> rx1 = steal(x1), ry1 = steal(y1);
  Object *x2 = x1, *z1 = z;
  if (coerce_numbers(&x2, &z1) < 0) return nullptr;
  Ref<> rx2 = steal(x2), rz1 = steal(z1);
  Object *y2 = y1, *z2 = z1;
  if (coerce_numbers(&y2, &z2) < 0) return nullptr;
  Ref<> ry2 = steal(y2), rz2 = steal(z2);
  if (!numops(x2)->nb_power) return type_error("pow() requires numeric arguments");
  return numops(x2)->nb_power(x2, y2, z2);
}

/// Parses range/xrange arguments; the count is computed in 64 bits and
/// must fit an int (OverflowError `too_many` otherwise).
bool range_args(Object* args, const char* one, const char* more, const char* zero_msg,
                const char* too_many, int32_t* start, int32_t* step, int32_t* count) {
  int32_t lo = 0, hi = 0, st = 1;
  // A single argument is the stop value, not the start, so it needs its own format. An empty call
  // also takes this branch and fails in the parser.
  if (tuple_len(args) <= 1) {
    if (!getargs_tuple(args, one, &hi)) return false;
  } else if (!getargs_tuple(args, more, &lo, &hi, &st)) {
    return false;
  }
  if (st == 0) {
    error_set_text(ValueError, zero_msg);
    return false;
  }
  // Rounds the distance up to whole steps. range(0, 10, 3) gives (10 + 3 - 1) / 3 = 4, for 0, 3,
  // 6, 9; range(10, 0, -3) gives (-10 - 3 + 1) / -3 = 4, for 10, 7, 4, 1.
  int64_t n;
  if (st > 0)
    n = (int64_t(hi) - lo + st - 1) / st;
  else
    n = (int64_t(hi) - lo + st + 1) / st;
  // A stop on the wrong side of the start gives a negative count, which means an empty range:
  // range(5, 0) computes -5.
  if (n < 0) n = 0;
  if (n > INT32_MAX) {
    error_set_text(OverflowError, too_many);
    return false;
  }
  *start = lo;
  *step = st;
  *count = int32_t(n);
  return true;
}

Ref<> bi_range(Object*, Object* args) {
  int32_t start, step, n;
  if (!range_args(args, "l;range() requires 1-3 int arguments",
                  "ll|l;range() requires 1-3 int arguments", "zero step for range()",
                  "range() has too many items", &start, &step, &n))
    return nullptr;
  Ref<> list = make_list(n);
  if (!list) return nullptr;
  // Held in 64 bits because the step after the last item may leave the int range. Starting at
  // 2147483646 with step 5 and stop 2147483647, the one item fits but the next value, 2147483651,
  // would not.
  int64_t v = start;
  for (int i = 0; i < n; ++i, v += step) {
    Ref<> item = make_int(int32_t(v));
    if (!item) return nullptr;
    list_set(list, i, std::move(item));
  }
  return list;
}

Ref<> bi_xrange(Object*, Object* args) {
  int32_t start, step, n;
  if (!range_args(args, "l;xrange() requires 1-3 int arguments",
                  "ll|l;xrange() requires 1-3 int arguments", "zero step for xrange()",
                  "xrange() has too many items", &start, &step, &n))
    return nullptr;
  // Only the start, count and step are passed on; no list of items is made here.
  return make_range(start, n, step, 1);
}

Ref<> bi_reduce(Object*, Object* args) {
  Object *func, *seq, *initial = nullptr;
  if (!getargs_tuple(args, "OO|O:reduce", &func, &seq, &initial)) return nullptr;
  const SequenceOps* sq = seqops(seq);
  if (!sq || !sq->seq_item) return type_error("2nd argument to reduce() must be a sequence object");
  Ref<> keep = newref(seq);
  Ref<> result = initial ? newref(initial) : nullptr;
  Ref<> pair;
  for (int i = 0;; ++i) {
    Ref<> item = sq->seq_item(seq, i);
    if (!item) {
      if (sequence_ended(i, 0)) break;
      return nullptr;
    }
    // Without an initial value the first item becomes the running result. A sequence of one item
    // is thus returned without func being called.
    if (!result) {
      result = std::move(item);
      continue;
    }
    // Reuse the argument tuple unless the function kept a reference to it.
    if (!pair || pair->refcount > 1) {
      pair = make_tuple(2);
      if (!pair) return nullptr;
    }
    // Both references move into the tuple, leaving result empty until the call returns. For items
    // 1, 2, 3 the calls are func(1, 2) and then func of that result and 3.
    tuple_set(pair, 0, std::move(result));
    tuple_set(pair, 1, std::move(item));
    result = call_object(func, pair);
    if (!result) return nullptr;
  }
  if (!result) return type_error("reduce of empty sequence with no initial value");
  return result;
}

Ref<> bi_reload(Object*, Object* args) {
  Object* m;
  if (!getargs_tuple(args, "O:reload", &m)) return nullptr;
  return reload_by_module(m);
}

Ref<> bi_repr(Object*, Object* args) {
  Object* v;
  if (!getargs_tuple(args, "O:repr", &v)) return nullptr;
  return to_repr(v);
}

Ref<> bi_round(Object*, Object* args) {
  double x;
  int n = 0;
  if (!getargs_tuple(args, "d|i:round", &x, &n)) return nullptr;
  // The scale factor reaches infinity or zero within a few hundred steps,
  // so any n runs in bounded time.
  double f = 1.0;
  if (n > 0) {
    for (int64_t i = 0; i < n && std::isfinite(f); ++i) f *= 10.0;
    // An unbounded factor would turn the division at the end into nonsense, so x is returned
    // unchanged.
    if (!std::isfinite(f)) return make_float(x);  // more digits than a double has
  } else if (n < 0) {
    // Negating n as a 64-bit value keeps the smallest int from overflowing.
    for (int64_t i = 0; i < -int64_t(n) && f != 0.0; ++i) f *= 0.1;
    // Every digit has been rounded away; the zero keeps the sign of x.
    if (f == 0.0) return make_float(std::copysign(0.0, x));
  }
  double y = x * f;
  // Covers a large x whose scaling overflows, such as 1e300 with n = 20, and an x that was already
  // infinite or not a number.
  if (!std::isfinite(y)) return make_float(x);
  // Halves go away from zero: -2.5 becomes ceil(-3.0) = -3 and 2.5 becomes floor(3.0) = 3. With
  // digits, 0.125 and n = 2 scale to 12.5, round to 13 and give 0.13.
  if (x < 0)
    y = std::ceil(y - 0.5);
  else
    y = std::floor(y + 0.5);
  return make_float(y / f);
}

Ref<> bi_setattr(Object*, Object* args) {
  Object *v, *name, *value;
  if (!getargs_tuple(args, "OSO:setattr", &v, &name, &value)) return nullptr;
  if (set_attribute_obj(v, name, value) < 0) return nullptr;
  return new_none();
}

Ref<> bi_slice(Object*, Object* args) {
  Object *a, *b = nullptr, *c = nullptr;
  if (!getargs_tuple(args, "O|OO:slice", &a, &b, &c)) return nullptr;
  // A lone argument is the stop value, as with range().
  if (!b) return make_slice(nullptr, a, nullptr);
  return make_slice(a, b, c);
}

Ref<> bi_str(Object*, Object* args) {
  Object* v;
  if (!getargs_tuple(args, "O:str", &v)) return nullptr;
  return to_str(v);
}

Ref<> bi_tuple(Object*, Object* args) {
  Object* v;
  if (!getargs_tuple(args, "O:tuple", &v)) return nullptr;
  // Tuples are immutable, so the same object can serve as the result.
  if (is_tuple(v)) return newref(v);
  if (is_list(v)) return list_to_tuple(v);
  if (is_string(v)) {
    int n = str_size(v);
    Ref<> t = make_tuple(n);
    if (!t) return nullptr;
    for (int i = 0; i < n; ++i) {
      Ref<> c = make_string(str_chars(v) + i, 1);
      if (!c) return nullptr;
      tuple_set(t, i, std::move(c));
    }
    return t;
  }
  const SequenceOps* sq = seqops(v);
  if (!sq || !sq->seq_item || !sq->seq_length)
    return type_error("tuple() argument must be a sequence");
  int n = sq->seq_length(v);
  if (n < 0) return nullptr;
  Ref<> t = make_tuple(n);
  if (!t) return nullptr;
  // As in list(), exactly the reported number of items is read and an early IndexError is an
  // error. On failure the partly filled tuple is dropped, its remaining slots still null.
  for (int i = 0; i < n; ++i) {
    Ref<> item = sq->seq_item(v, i);
    if (!item) return nullptr;
    tuple_set(t, i, std::move(item));
  }
  return t;
}

Ref<> bi_type(Object*, Object* args) {
  Object* v;
  if (!getargs_tuple(args, "O:type", &v)) return nullptr;
  return newref(v->type);
}

Ref<> bi_vars(Object*, Object* args) {
  Object* v = nullptr;
  if (!getargs_tuple(args, "|O:vars", &v)) return nullptr;
  return namespace_of(v, "vars() argument must have __dict__ attribute");
}

constexpr int T = ARGS_AS_TUPLE;

// Maps the names scripts see to the functions above. The row with a null name ends the table and
// must stay last.
const MethodEntry builtin_methods[] = {
    {"__import__", bi_import, T, nullptr},
    {"abs", bi_abs, T, nullptr},
    {"apply", bi_apply, T, nullptr},
    {"callable", bi_callable, T, nullptr},
    {"chr", bi_chr, T, nullptr},
    {"cmp", bi_cmp, T, nullptr},
    {"coerce", bi_coerce, T, nullptr},
    {"compile", bi_compile, T, nullptr},
    {"complex", bi_complex, T, nullptr},
    {"delattr", bi_delattr, T, nullptr},
    {"dir", bi_dir, T, nullptr},
    {"divmod", bi_divmod, T, nullptr},
    {"eval", bi_eval, T, nullptr},
    {"execfile", bi_execfile, T, nullptr},
    {"filter", bi_filter, T, nullptr},
    {"float", bi_float, T, nullptr},
    {"getattr", bi_getattr, T, nullptr},
    {"globals", bi_globals, T, nullptr},
    {"hasattr", bi_hasattr, T, nullptr},
    {"hash", bi_hash, T, nullptr},
    {"hex", bi_hex, T, nullptr},
    {"id", bi_id, T, nullptr},
    {"input", bi_input, T, nullptr},
    {"int", bi_int, T, nullptr},
    {"len", bi_len, T, nullptr},
    {"list", bi_list, T, nullptr},
    {"locals", bi_locals, T, nullptr},
    {"long", bi_long, T, nullptr},
    {"map", bi_map, T, nullptr},
    {"max", bi_max, T, nullptr},
    {"min", bi_min, T, nullptr},
    {"oct", bi_oct, T, nullptr},
    {"open", bi_open, T, nullptr},
    {"ord", bi_ord, T, nullptr},
    {"pow", bi_pow, T, nullptr},
    {"range", bi_range, T, nullptr},
    {"raw_input", bi_raw_input, T, nullptr},
    {"reduce", bi_reduce, T, nullptr},
    {"reload", bi_reload, T, nullptr},
    {"repr", bi_repr, T, nullptr},
    {"round", bi_round, T, nullptr},
    {"setattr", bi_setattr, T, nullptr},
    {"slice", bi_slice, T, nullptr},
    {"str", bi_str, T, nullptr},
    {"tuple", bi_tuple, T, nullptr},
    {"type", bi_type, T, nullptr},
    {"vars", bi_vars, T, nullptr},
    {"xrange", bi_xrange, T, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Borrowed, and null until init_builtins has run.
Object* builtin_module() { return builtin_mod; }
Object* builtin_dict() { return builtin_dict_; }

void init_builtins() {
  // A repeated call does nothing, so the dictionary and any changes scripts made to it survive.
  if (builtin_mod) return;
  Object* m = init_module("__builtin__", builtin_methods, nullptr, nullptr, API_VERSION);
  if (!m) fatal_error("can't create __builtin__ module");
  Object* d = module_dict(m);
  if (!d) fatal_error("can't create __builtin__ module");
  // The module and dictionary arrive borrowed; these counts are what keeps the two static pointers
  // valid.
  incref(m);
  incref(d);
  builtin_mod = m;
  builtin_dict_ = d;
  // The exception objects must exist before the loop below reads them through their slots. That
  // table also ends at a null name.
  if (init_standard_exceptions() != 0) fatal_error("no mem for new standard exception");
  for (const StandardException* e = standard_exceptions; e->name; ++e)
    if (dict_set_text(d, e->name, *e->slot) != 0) fatal_error("no mem for new standard exception");
  if (dict_set_text(d, "None", None) != 0 || dict_set_text(d, "Ellipsis", Ellipsis) != 0)
    fatal_error("can't initialize __builtin__ module");
}

}  // namespace quelm
