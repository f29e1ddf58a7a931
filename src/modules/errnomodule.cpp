// The built-in module "errno": no functions, one int per error name, with
// the host's numbers.
#include "modules/errnomodule.h"

#include <cerrno>

#include "core/modsupport.h"
#include "objects/dictobject.h"
#include "objects/intobject.h"
#include "objects/moduleobject.h"
#include "runtime/run.h"

namespace quelm {

namespace {

// Publishes a static table of name and number pairs as the contents of a new module. init_errno
// creates the module first, then walks the table and stores each number as an int object in the
// module's dictionary under its name. The walk ends at the entry whose name is null, so that entry
// must stay last.
struct ErrnoName {
  const char* name;
  int value;
};

// Two names may share a number, as EDEADLK and EDEADLOCK do on many Linux hosts; the dictionary is
// keyed by name, so both are stored.
const ErrnoName errno_names[] = {
    {"EPERM", EPERM},       {"ENOENT", ENOENT},   {"ESRCH", ESRCH},
    {"EINTR", EINTR},       {"EIO", EIO},         {"ENXIO", ENXIO},
    {"E2BIG", E2BIG},       {"ENOEXEC", ENOEXEC}, {"EBADF", EBADF},
    {"ECHILD", ECHILD},     {"EAGAIN", EAGAIN},   {"ENOMEM", ENOMEM},
    {"EACCES", EACCES},     {"EFAULT", EFAULT},   {"ENOTBLK", ENOTBLK},
    {"EBUSY", EBUSY},       {"EEXIST", EEXIST},   {"EXDEV", EXDEV},
    {"ENODEV", ENODEV},     {"ENOTDIR", ENOTDIR}, {"EISDIR", EISDIR},
    {"EINVAL", EINVAL},     {"ENFILE", ENFILE},   {"EMFILE", EMFILE},
    {"ENOTTY", ENOTTY},     {"ETXTBSY", ETXTBSY}, {"EFBIG", EFBIG},
    {"ENOSPC", ENOSPC},     {"ESPIPE", ESPIPE},   {"EROFS", EROFS},
    {"EMLINK", EMLINK},     {"EPIPE", EPIPE},     {"EDOM", EDOM},
    {"ERANGE", ERANGE},     {"EDEADLK", EDEADLK}, {"ENAMETOOLONG", ENAMETOOLONG},
    {"ENOLCK", ENOLCK},     {"ENOSYS", ENOSYS},   {"ENOTEMPTY", ENOTEMPTY},
    {"EDEADLOCK", EDEADLOCK},
    {nullptr, 0},
};

const MethodEntry errno_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void init_errno() {
  Object* m = init_module("errno", errno_methods, nullptr, nullptr, API_VERSION);
  Object* d = module_dict(m);
  for (const ErrnoName* e = errno_names; e->name; ++e) {
    Ref<> v = make_int(e->value);
    // The null test comes first, so dict_set_text is not called without a value.
    if (!v || dict_set_text(d, e->name, v) != 0) fatal_error("can't initialize module errno");
  }
}

}  // namespace quelm
