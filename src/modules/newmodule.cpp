// The built-in module "new": builds interpreter objects directly from their
// parts: instances without running __init__, bound methods, code objects,
// modules and classes.
//
// Code objects made here come from programs, not from the compiler, so
// each one is checked by the code verifier before it is handed out: a code
// object that could index outside its tuples, underflow the value stack or
// run off its instructions is refused with ValueError instead of being
// able to crash the evaluator later.
#include "modules/newmodule.h"

#include "compiler/code.h"
#include "compiler/verify.h"
#include "core/error.h"
#include "core/modsupport.h"
#include "eval/function.h"
#include "objects/classobject.h"
#include "objects/dictobject.h"
#include "objects/moduleobject.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"
#include "runtime/run.h"

namespace quelm {

namespace {

Ref<> new_instance_object(Object*, Object* args) {
  Object* cls;
  Object* dict;
  if (!getargs_tuple(args, "O!O!", &ClassType, &cls, &DictType, &dict)) return nullptr;
  auto* inst = alloc<InstanceObject>(&InstanceType);
  if (!inst) return nullptr;
  inst->in_class = static_cast<ClassObject*>(newref(cls).release());
  inst->dict = newref(dict).release();
  return steal(inst);
}

Ref<> new_instancemethod(Object*, Object* args) {
  Object* func;
  Object* self;
  Object* cls;
  if (!getargs_tuple(args, "O!O!O!", &FunctionType, &func, &InstanceType, &self, &ClassType,
                     &cls))
    return nullptr;
  return new_method(func, self, cls);
}

Ref<> new_code(Object*, Object* args) {
  int argcount, nlocals, flags;
  Object *code, *consts, *names, *varnames, *filename, *name;
  if (!getargs_tuple(args, "iiiSO!O!O!SS", &argcount, &nlocals, &flags, &code, &TupleType,
                     &consts, &TupleType, &names, &TupleType, &varnames, &filename, &name))
    return nullptr;
  Ref<CodeObject> co = new_code_object(argcount, nlocals, flags, code, consts, names, varnames,
                                       filename, name);
  if (!co) return nullptr;
  if (verify_code(co.get()) != 0) return nullptr;
  return co;
}

Ref<> new_module(Object*, Object* args) {
  const char* name;
  if (!getargs_tuple(args, "s", &name)) return nullptr;
  return make_module(name);
}

Ref<> new_classobj(Object*, Object* args) {
  Object* name;
  Object* bases;
  Object* dict;
  if (!getargs_tuple(args, "SO!O!", &name, &TupleType, &bases, &DictType, &dict)) return nullptr;
  return new_class(bases, dict, name);
}

const MethodEntry new_methods[] = {
    {"instance", new_instance_object, ARGS_AS_TUPLE,
     "Create an instance object from (CLASS, DICT) without calling its __init__()."},
    {"instancemethod", new_instancemethod, ARGS_AS_TUPLE,
     "Create a instance method object from (FUNCTION, INSTANCE, CLASS)."},
    {"code", new_code, ARGS_AS_TUPLE,
     "Create a code object from (ARGCOUNT, NLOCALS, FLAGS, CODESTRING, CONSTANTS, NAMES, "
     "VARNAMES, FILENAME, NAME)."},
    {"module", new_module, ARGS_AS_TUPLE, "Create a module object from (NAME)."},
    {"classobj", new_classobj, ARGS_AS_TUPLE,
     "Create a class object from (NAME, BASE_CLASSES, DICT)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void init_new() {
  Object* m = init_module("new", new_methods,
                          "Functions to create new objects used by the interpreter.\n\n"
                          "You need to know a great deal about the interpreter to use this!",
                          nullptr, API_VERSION);
  if (!m || error_current()) fatal_error("can't initialize module new");
}

}  // namespace quelm
