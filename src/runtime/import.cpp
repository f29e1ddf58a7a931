// The table of loaded modules (sys.modules).  `modules` is the one
// process-wide reference to it: null before initimport and after the
// teardown, when every lookup fails with "sys.modules has been deleted".
#include "runtime/import.h"

#include "core/error.h"
#include "objects/dictobject.h"
#include "objects/moduleobject.h"
#include "runtime/run.h"

namespace quelm {

namespace {
Object* modules = nullptr;  // owned dictionary: name -> module
}  // namespace

void initimport() {
  if (modules) fatal_error("duplicate initimport() call");
  Ref<> d = make_dict();
  if (!d) fatal_error("no mem for dictionary of modules");
  modules = d.release();
}

void module_table_teardown() {
  Object* d = modules;
  if (!d) return;
  modules = nullptr;
  dict_clear(d);
  decref(d);
}

Object* module_table() { return modules; }
Object* get_module_dict() { return modules; }

Ref<> get_or_create_module(const char* name) {
  if (!modules) {
    error_set_text(SystemError, "sys.modules has been deleted");
    return nullptr;
  }
  Object* m = dict_get_text(modules, name);
  if (m && is_module(m)) return newref(m);
  if (!m && error_current()) error_clear();
  Ref<> fresh = make_module(name);
  if (!fresh) return nullptr;
  if (dict_set_text(modules, name, fresh) != 0) return nullptr;
  return fresh;
}

}  // namespace quelm
