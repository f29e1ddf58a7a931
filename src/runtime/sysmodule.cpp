// The sys module.  Its dictionary is held here for the life of the process;
// sys_get / sys_set are how native code reads and writes its entries.  The
// standard streams are file objects whose close only flushes, so the
// process keeps its own streams for error reports.

#include "runtime/sysmodule.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "core/error.h"
#include "core/modsupport.h"
#include "eval/periodic.h"
#include "objects/dictobject.h"
#include "objects/fileobject.h"
#include "objects/intobject.h"
#include "objects/listobject.h"
#include "objects/moduleobject.h"
#include "objects/stringobject.h"
#include "runtime/import.h"
#include "runtime/modtable.h"
#include "runtime/run.h"

namespace quelm {

namespace {

// Stays null until sys_init stores the dictionary. sys_get answers null and sys_set raises
// SystemError in that state, but set_new has no such check and may run only after the assignment.
Object* sysdict = nullptr;  // owned for the whole run

// sys.exit([status]): old-style arguments, so the value is whatever came.
Ref<> sys_exit(Object* self, Object* args) {
  // Nothing exits here: the null return sends SystemExit outward like other exceptions. With
  // sys.exit(3) the exception's value is 3; with no argument only the type is set.
  if (args)
    error_set_value(SystemExit, args);
  else
    error_set_type(SystemExit);
  return nullptr;
}

Ref<> sys_getrefcount(Object* self, Object* args) {
  Object* o;
  if (!getargs(args, "O", &o)) return nullptr;
  // The count includes references held for the call itself, so it can be higher than the script
  // expects.
  return make_int(o->refcount);
}

Ref<> sys_settrace(Object* self, Object* args) {
  // None is turned into null, so the setter sees "no function" rather than an object to call.
  set_trace_function(args == None ? nullptr : args);
  return new_none();
}

Ref<> sys_setprofile(Object* self, Object* args) {
  set_profile_function(args == None ? nullptr : args);
  return new_none();
}

Ref<> sys_setcheckinterval(Object* self, Object* args) {
  int n;
  if (!getargs_tuple(args, "i", &n)) return nullptr;
  set_check_interval(n);
  return new_none();
}

// The flag must match how each function unpacks `args`: setcheckinterval gets a tuple for
// getargs_tuple, the entries with 0 get the bare argument. The null row ends the table.
const MethodEntry sys_methods[] = {
    {"exit", sys_exit, 0, nullptr},
    {"getrefcount", sys_getrefcount, 0, nullptr},
    {"setcheckinterval", sys_setcheckinterval, ARGS_AS_TUPLE, nullptr},
    {"setprofile", sys_setprofile, 0, nullptr},
    {"settrace", sys_settrace, 0, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A null `v` is skipped and its error left pending; sys_init looks for it once, after the last
// entry.
void set_new(const char* name, Ref<> v) {
  if (v) dict_set_text(sysdict, name, v);
}

/// Appends `s` to `list`; a null `s` or a failed append is fatal.
void append_or_fatal(Object* list, Ref<> s, const char* message) {
  if (!s || list_append(list, s) < 0) fatal_error(message);
}

Ref<> builtin_names_list() {
  Ref<> list = make_list(0);
  if (!list) return nullptr;
  for (const BuiltinModuleEntry* e = builtin_module_table; e->name; ++e) {
    Ref<> s = make_string_from_text(e->name);
    if (!s || list_append(list, s) < 0) return nullptr;
  }
  // Sorting makes the result independent of the table's order.
  if (list_sort(list) < 0) return nullptr;
  return list;
}

}  // namespace

Object* sys_dict() { return sysdict; }

Object* sys_get(const char* name) {
  if (!sysdict) return nullptr;
  // A pending exception is set aside during the lookup, so that an error found afterwards can only
  // be the lookup's own and can be cleared without losing the caller's.
  Ref<> t, v, tb;
  bool had = error_current() != nullptr;
  if (had) error_take(&t, &v, &tb);
  Object* r = dict_get_text(sysdict, name);
  if (!r && error_current()) error_clear();
  if (had) error_put_back(std::move(t), std::move(v), std::move(tb));
  return r;
}

int sys_set(const char* name, Object* value) {
  if (!sysdict) {
    error_set_text(SystemError, "sys module not initialised");
    return -1;
  }
  if (!value) {
    // Looking first separates the cases: null without an error means the entry is already absent
    // and counts as success, null with an error is a real failure.
    if (dict_get_text(sysdict, name) == nullptr) {
      if (error_current()) return -1;
      return 0;
    }
    return dict_del_text(sysdict, name);
  }
  return dict_set_text(sysdict, name, value);
}

void sys_init() {
  Object* m = init_module("sys", sys_methods, nullptr, nullptr, API_VERSION);
  if (!m) fatal_error("can't initialize sys module");
  sysdict = module_dict(m);
  if (!sysdict) fatal_error("can't initialize sys module");
  // This reference is the file's own, so the dictionary outlives the module object if that is
  // dropped.
  incref(sysdict);

  Ref<> in = new_file_object(stdin, "<stdin>", "r", std_stream_close);
  Ref<> out = new_file_object(stdout, "<stdout>", "w", std_stream_close);
  Ref<> err = new_file_object(stderr, "<stderr>", "w", std_stream_close);
  if (!in || !out || !err) fatal_error("can't initialize sys.std{in,out,err}");
  dict_set_text(sysdict, "stdin", in);
  dict_set_text(sysdict, "stdout", out);
  dict_set_text(sysdict, "stderr", err);

  set_new("version", make_string_from_text(version_string()));
  set_new("copyright", make_string_from_text(copyright_text()));
  set_new("platform", make_string_from_text(platform_name()));
  set_new("prefix", make_string_from_text(""));
  set_new("exec_prefix", make_string_from_text(""));
  set_new("maxint", make_int(INT_MAX));
  if (Object* modules = module_table()) dict_set_text(sysdict, "modules", modules);
  set_new("builtin_module_names", builtin_names_list());
  // Catches failures of all the insertions above, whose results are ignored. An error already
  // pending on entry would be fatal here too.
  if (error_current()) fatal_error("can't insert sys.* objects in sys dict");
}

void sys_set_path(const char* text) {
  Ref<> list = make_list(0);
  if (!list) fatal_error("can't create sys.path");
  const char* p = text;
  for (;;) {
    const char* q = strchr(p, ':');
    // The last piece runs to the terminating NUL. "a::b" gives "a", "" and "b"; an empty text
    // gives one empty entry.
    size_t n = q ? size_t(q - p) : strlen(p);
    append_or_fatal(list, make_string(p, int64_t(n)), "can't create sys.path");
    if (!q) break;
    p = q + 1;
  }
  if (sys_set("path", list) != 0) fatal_error("can't assign sys.path");
}

void sys_set_argv(int argc, char** argv) {
  Ref<> av = make_list(0);
  if (!av) fatal_error("no mem for sys.argv");
  // Keeps sys.argv[0] present even without arguments.
  if (argc <= 0) append_or_fatal(av, make_string_from_text(""), "no mem for sys.argv");
  for (int i = 0; i < argc; ++i)
    append_or_fatal(av, make_string_from_text(argv[i]), "no mem for sys.argv");
  if (sys_set("argv", av) != 0) fatal_error("can't assign sys.argv");

  // sys_set_path has to run first: without a path list nothing is inserted, and a later
  // sys_set_path would replace the list along with the inserted directory.
  Object* path = sys_get("path");
  if (!path) return;
  const char* argv0 = argc > 0 ? argv[0] : "";
  // The directory part of the script name: up to the last '/' or '\'.
  const char* sep = nullptr;
  for (const char* p = argv0; *p; ++p)
    if (*p == '/' || *p == '\\') sep = p;
  int64_t n = 0;
  if (sep) {
    n = sep - argv0 + 1;
    // "dir/x" gives n = 4, cut to "dir"; "/x" keeps "/" and "c:\x" keeps "c:\". Testing n > 1
    // first also stops sep[-1] from reading before the text. A name without a separator leaves n
    // at 0, an empty entry.
    if (n > 1 && sep[-1] != ':') --n;  // drop the separator unless it is all there is
  }
  Ref<> dir = make_string(argv0, n);
  if (!dir) fatal_error("no mem for sys.path insertion");
  // Each call inserts another entry; earlier ones are not removed.
  if (!is_list(path) || list_insert(path, 0, dir) < 0) fatal_error("sys.path.insert(0) failed");
}

}  // namespace quelm
