// The built-in module "nt": the operating-system interface on a POSIX host.
//
// Every failure the host reports raises nt.error with (errno, message).  A
// call interrupted by a signal (EINTR) first runs what the signal left
// pending (queued callbacks and Quelm-level signal handlers); an exception
// raised there is the call's result, otherwise the call is tried again.
// `close` is never retried: the descriptor is gone even when it reports
// EINTR.  "environ" is a snapshot of the process environment taken when the
// module is created.
#include "modules/posixmodule.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include "core/error.h"
#include "core/memory.h"
#include "core/modsupport.h"
#include "eval/periodic.h"
#include "objects/dictobject.h"
#include "objects/fileobject.h"
#include "objects/intobject.h"
#include "objects/listobject.h"
#include "objects/longobject.h"
#include "objects/moduleobject.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"
#include "runtime/run.h"

extern char** environ;

namespace quelm {

namespace {

Object* nt_error_object = nullptr;  // the string "nt.error", owned by the module

/// nt.error from errno (pending handlers run first for EINTR).
std::nullptr_t nt_error() { return error_from_errno(nt_error_object); }

/// Calls `op` until it stops failing with EINTR, running the pending work
/// between tries.  When the result is -1, `*raised` tells whether a handler
/// raised (its exception is set) or errno describes the failure.
template <class Op>
auto call_retrying(Op op, bool* raised) {
  for (;;) {
    auto r = op();
    if (r != -1 || errno != EINTR) {
      *raised = false;
      return r;
    }
    if (periodic_work() < 0) {
      *raised = true;
      return r;
    }
  }
}

std::nullptr_t call_failed(bool raised) { return raised ? nullptr : nt_error(); }

/// An int when the value fits in 32 bits, else a long int.
Ref<> int_or_long(int64_t v) {
  if (v >= INT32_MIN && v <= INT32_MAX) return make_int(static_cast<int32_t>(v));
  return long_from_int64(v);
}

Ref<> stat_result(const struct stat& st) {
  const int64_t fields[10] = {
      static_cast<int64_t>(st.st_mode),  static_cast<int64_t>(st.st_ino),
      static_cast<int64_t>(st.st_dev),   static_cast<int64_t>(st.st_nlink),
      static_cast<int64_t>(st.st_uid),   static_cast<int64_t>(st.st_gid),
      static_cast<int64_t>(st.st_size),  static_cast<int64_t>(st.st_atime),
      static_cast<int64_t>(st.st_mtime), static_cast<int64_t>(st.st_ctime),
  };
  Ref<> t = make_tuple(10);
  if (!t) return nullptr;
  for (int i = 0; i < 10; i++) {
    Ref<> v = int_or_long(fields[i]);
    if (!v) return nullptr;
    tuple_item(t, i) = v.release();
  }
  return t;
}

/// Shared body of the functions taking one path: calls `op(path)`.
template <class Op>
Ref<> path_call(Object* args, Op op) {
  const char* path;
  if (!getargs(args, "s", &path)) return nullptr;
  bool raised;
  int r = call_retrying([&] { return op(path); }, &raised);
  if (r < 0) return call_failed(raised);
  return new_none();
}

Ref<> stat_call(Object* args, int (*op)(const char*, struct stat*)) {
  const char* path;
  if (!getargs(args, "s", &path)) return nullptr;
  struct stat st;
  bool raised;
  int r = call_retrying([&] { return op(path, &st); }, &raised);
  if (r < 0) return call_failed(raised);
  return stat_result(st);
}

// ---------------------------------------------------------------------------
// Files and directories.

Ref<> nt_chdir(Object*, Object* args) {
  return path_call(args, [](const char* p) { return ::chdir(p); });
}

Ref<> nt_chmod(Object*, Object* args) {
  const char* path;
  int mode;
  if (!getargs(args, "(si)", &path, &mode)) return nullptr;
  bool raised;
  int r = call_retrying([&] { return ::chmod(path, static_cast<mode_t>(mode)); }, &raised);
  if (r < 0) return call_failed(raised);
  return new_none();
}

Ref<> nt_getcwd(Object*, Object* args) {
  if (!getargs(args, "")) return nullptr;
  // The first try asks for 1026 bytes; a longer path grows the buffer.
  size_t size = 1026;
  for (;;) {
    char* buf = static_cast<char*>(mem_alloc(size));
    if (!buf) return error_no_memory();
    if (::getcwd(buf, size)) {
      Ref<> r = make_string_from_text(buf);
      mem_free(buf);
      return r;
    }
    int e = errno;
    mem_free(buf);
    if (e != ERANGE || size > (SIZE_MAX >> 2)) {
      errno = e;
      return nt_error();
    }
    size *= 2;
  }
}

Ref<> nt_listdir(Object*, Object* args) {
  const char* path;
  if (!getargs(args, "s", &path)) return nullptr;
  DIR* dir = ::opendir(path);
  if (!dir) return nt_error();
  Ref<> list = make_list(0);
  if (!list) {
    ::closedir(dir);
    return nullptr;
  }
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (!ent) {
      if (errno != 0) {
        int e = errno;
        ::closedir(dir);
        errno = e;
        return nt_error();
      }
      break;
    }
    const char* name = ent->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    Ref<> s = make_string_from_text(name);
    if (!s || list_append(list, s) != 0) {
      ::closedir(dir);
      return nullptr;
    }
  }
  ::closedir(dir);
  return list;
}

Ref<> nt_lstat(Object*, Object* args) { return stat_call(args, ::lstat); }

Ref<> nt_mkdir(Object*, Object* args) {
  const char* path;
  int mode = 0777;
  if (!getargs_tuple(args, "s|i", &path, &mode)) return nullptr;
  bool raised;
  int r = call_retrying([&] { return ::mkdir(path, static_cast<mode_t>(mode)); }, &raised);
  if (r < 0) return call_failed(raised);
  return new_none();
}

Ref<> nt_rename(Object*, Object* args) {
  const char* from;
  const char* to;
  if (!getargs(args, "(ss)", &from, &to)) return nullptr;
  bool raised;
  int r = call_retrying([&] { return ::rename(from, to); }, &raised);
  if (r < 0) return call_failed(raised);
  return new_none();
}

Ref<> nt_rmdir(Object*, Object* args) {
  return path_call(args, [](const char* p) { return ::rmdir(p); });
}

Ref<> nt_stat(Object*, Object* args) { return stat_call(args, ::stat); }

Ref<> nt_system(Object*, Object* args) {
  const char* command;
  if (!getargs(args, "s", &command)) return nullptr;
  // What the program printed so far comes before the command's output.
  std::fflush(nullptr);
  int status = std::system(command);
  if (status == -1) return nt_error();
  int result;
  if (WIFEXITED(status)) result = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result = 128 + WTERMSIG(status);
  else result = status;
  return make_int(result);
}

Ref<> nt_umask(Object*, Object* args) {
  int mask;
  if (!getargs(args, "i", &mask)) return nullptr;
  return make_int(static_cast<int32_t>(::umask(static_cast<mode_t>(mask))));
}

Ref<> nt_unlink(Object*, Object* args) {
  return path_call(args, [](const char* p) { return ::unlink(p); });
}

Ref<> nt_utime(Object*, Object* args) {
  const char* path;
  int32_t atime, mtime;
  if (!getargs(args, "(s(ll))", &path, &atime, &mtime)) return nullptr;
  struct utimbuf times;
  times.actime = atime;
  times.modtime = mtime;
  bool raised;
  int r = call_retrying([&] { return ::utime(path, &times); }, &raised);
  if (r < 0) return call_failed(raised);
  return new_none();
}

// ---------------------------------------------------------------------------
// Processes.

Ref<> nt__exit(Object*, Object* args) {
  int status;
  if (!getargs(args, "i", &status)) return nullptr;
  ::_exit(status);
}

Ref<> nt_getpid(Object*, Object* args) {
  if (!getargs(args, "")) return nullptr;
  return make_int(static_cast<int32_t>(::getpid()));
}

Ref<> nt_kill(Object*, Object* args) {
  int pid, sig;
  if (!getargs(args, "(ii)", &pid, &sig)) return nullptr;
  if (::kill(static_cast<pid_t>(pid), sig) < 0) return nt_error();
  // A signal sent to this process is handled before kill returns.
  if (periodic_work() < 0) return nullptr;
  return new_none();
}

// ---------------------------------------------------------------------------
// Descriptors.

Ref<> nt_open(Object*, Object* args) {
  const char* path;
  int flags;
  int mode = 0777;
  // The mode is optional: a 3-tuple is path, flags and mode.
  bool with_mode = args && is_tuple(args) && tuple_len(args) == 3;
  if (with_mode ? !getargs(args, "(sii)", &path, &flags, &mode)
                : !getargs(args, "(si)", &path, &flags))
    return nullptr;
  bool raised;
  int fd = call_retrying([&] { return ::open(path, flags, static_cast<mode_t>(mode)); }, &raised);
  if (fd < 0) return call_failed(raised);
  return make_int(fd);
}

Ref<> nt_close(Object*, Object* args) {
  int fd;
  if (!getargs(args, "i", &fd)) return nullptr;
  if (::close(fd) < 0) {
    if (errno != EINTR) return nt_error();
    // The descriptor is released anyway; only the pending work remains.
    if (periodic_work() < 0) return nullptr;
  }
  return new_none();
}

Ref<> nt_dup(Object*, Object* args) {
  int fd;
  if (!getargs(args, "i", &fd)) return nullptr;
  int r = ::dup(fd);
  if (r < 0) return nt_error();
  return make_int(r);
}

Ref<> nt_dup2(Object*, Object* args) {
  int fd, target;
  if (!getargs(args, "(ii)", &fd, &target)) return nullptr;
  bool raised;
  int r = call_retrying([&] { return ::dup2(fd, target); }, &raised);
  if (r < 0) return call_failed(raised);
  return new_none();
}

Ref<> nt_lseek(Object*, Object* args) {
  int fd, whence;
  int32_t offset;
  if (!getargs(args, "(ili)", &fd, &offset, &whence)) return nullptr;
  off_t r = ::lseek(fd, static_cast<off_t>(offset), whence);
  if (r < 0) return nt_error();
  return int_or_long(static_cast<int64_t>(r));
}

Ref<> nt_read(Object*, Object* args) {
  int fd, count;
  if (!getargs(args, "(ii)", &fd, &count)) return nullptr;
  if (count < 0) {
    errno = EINVAL;
    return nt_error();
  }
  Ref<> buf = make_string(nullptr, count);
  if (!buf) return nullptr;
  bool raised;
  ssize_t n = call_retrying([&] { return ::read(fd, str_chars(buf), static_cast<size_t>(count)); },
                            &raised);
  if (n < 0) return call_failed(raised);
  if (n != count && string_resize(&buf, n) != 0) return nullptr;
  return buf;
}

Ref<> nt_write(Object*, Object* args) {
  int fd, size;
  const char* data;
  if (!getargs(args, "(is#)", &fd, &data, &size)) return nullptr;
  bool raised;
  ssize_t n = call_retrying([&] { return ::write(fd, data, static_cast<size_t>(size)); }, &raised);
  if (n < 0) return call_failed(raised);
  return make_int(static_cast<int32_t>(n));
}

Ref<> nt_fstat(Object*, Object* args) {
  int fd;
  if (!getargs(args, "i", &fd)) return nullptr;
  struct stat st;
  bool raised;
  int r = call_retrying([&] { return ::fstat(fd, &st); }, &raised);
  if (r < 0) return call_failed(raised);
  return stat_result(st);
}

Ref<> nt_fdopen(Object*, Object* args) {
  int fd;
  const char* mode = "r";
  int bufsize = -1;
  if (!getargs_tuple(args, "i|si", &fd, &mode, &bufsize)) return nullptr;
  FILE* fp = ::fdopen(fd, mode);
  if (!fp) return nt_error();
  Ref<> f = new_file_object(fp, "(fdopen)", mode, fclose);
  if (!f) {
    std::fclose(fp);
    return nullptr;
  }
  set_file_buffer(f, bufsize);
  return f;
}

const MethodEntry nt_methods[] = {
    {"chdir", nt_chdir, 0, nullptr},
    {"chmod", nt_chmod, 0, nullptr},
    {"getcwd", nt_getcwd, 0, nullptr},
    {"listdir", nt_listdir, 0, nullptr},
    {"lstat", nt_lstat, 0, nullptr},
    {"mkdir", nt_mkdir, ARGS_AS_TUPLE, nullptr},
    {"rename", nt_rename, 0, nullptr},
    {"rmdir", nt_rmdir, 0, nullptr},
    {"stat", nt_stat, 0, nullptr},
    {"system", nt_system, 0, nullptr},
    {"umask", nt_umask, 0, nullptr},
    {"unlink", nt_unlink, 0, nullptr},
    {"remove", nt_unlink, 0, nullptr},
    {"utime", nt_utime, 0, nullptr},
    {"_exit", nt__exit, 0, nullptr},
    {"getpid", nt_getpid, 0, nullptr},
    {"open", nt_open, 0, nullptr},
    {"close", nt_close, 0, nullptr},
    {"dup", nt_dup, 0, nullptr},
    {"dup2", nt_dup2, 0, nullptr},
    {"lseek", nt_lseek, 0, nullptr},
    {"read", nt_read, 0, nullptr},
    {"write", nt_write, 0, nullptr},
    {"fstat", nt_fstat, 0, nullptr},
    {"fdopen", nt_fdopen, ARGS_AS_TUPLE, nullptr},
    {"kill", nt_kill, 0, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

/// The environment as a dictionary: the text before the first "=" maps to
/// the text after it; entries without "=" are skipped.
Ref<> environ_dict() {
  Ref<> d = make_dict();
  if (!d || !environ) return d;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (!eq) continue;
    Ref<> key = make_string(*e, eq - *e);
    Ref<> value = make_string_from_text(eq + 1);
    if (!key || !value) return nullptr;
    if (dict_get(d, key) == nullptr && dict_set(d, key, value) != 0) return nullptr;
  }
  return d;
}

}  // namespace

void init_nt() {
  Object* m = init_module("nt", nt_methods, nullptr, nullptr, API_VERSION);
  Object* d = module_dict(m);
  Ref<> env = environ_dict();
  if (!env || dict_set_text(d, "environ", env) != 0) fatal_error("can't define nt.environ");
  if (!nt_error_object) {
    Ref<> e = make_string_from_text("nt.error");
    if (!e) fatal_error("can't define nt.error");
    nt_error_object = e.release();  // kept for the whole run
  }
  if (dict_set_text(d, "error", nt_error_object) != 0) fatal_error("can't define nt.error");
}

}  // namespace quelm
