// The import machinery: the table of loaded modules (sys.modules), the
// start of built-in and frozen modules, the search of sys.path, source and
// compiled files, reload, and the `imp` module.
//
// `modules` is the one process-wide reference to the table: null before
// initimport and after the teardown, when every lookup fails with
// "sys.modules has been deleted".
//
// Search: for every string entry of the path list (of any length: the
// path buffer grows) the directory (with '/' appended), the module name (cut to 8 lower-case
// characters in a directory named "dos_8x3") and each suffix in table
// order are tried; only regular files count.  Module names containing '/'
// or '\' (or empty ones) are refused, since a name is one file name.
//
// Compiled files: magic, source time, code object.  A valid one beside its
// source is used; a stale, damaged or unreadable one is ignored and
// rewritten.  Writing goes to a temporary file in the same directory that
// is renamed over the target once complete, so concurrent importers see
// either the old or the new file whole.  No compiled file is written for a
// source modified less than two seconds ago: a later change within the
// same second would not change the recorded time.
#include "runtime/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "compiler/code.h"
#include "compiler/compile.h"
#include "core/error.h"
#include "core/memory.h"
#include "core/modsupport.h"
#include "eval/ceval.h"
#include "frontend/graminit.h"
#include "frontend/node.h"
#include "objects/dictobject.h"
#include "objects/fileobject.h"
#include "objects/intobject.h"
#include "objects/listobject.h"
#include "objects/moduleobject.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"
#include "runtime/marshal.h"
#include "runtime/modtable.h"
#include "runtime/run.h"
#include "runtime/sysmodule.h"

namespace quelm {

namespace {
Object* modules = nullptr;  // owned dictionary: name -> module


// Seconds a source must be older than the clock before its compiled form
// is written (file times and the clock may differ by a fraction).
constexpr int64_t FRESH_SOURCE_SECONDS = 2;

// Null when the table has no such name. An entry that is found may still have a null init, which
// start_builtin_module and imp_is_builtin treat as a case of its own.
const BuiltinModuleEntry* find_builtin(const char* name) { return find_builtin_module(name); }

// Scans frozen_module_table in order up to the entry with a null name, so the first of two equal
// names wins.
const FrozenModule* find_frozen(const char* name) {
  for (const FrozenModule* f = frozen_module_table; f->name; ++f)
    if (strcmp(f->name, name) == 0) return f;
  return nullptr;
}

// The nullptr_t result lets a caller that returns a Ref write "return table_deleted();", setting
// the error and yielding null in one step.
std::nullptr_t table_deleted() {
  error_set_text(SystemError, "sys.modules has been deleted");
  return nullptr;
}

// Both characters count whatever the platform: search_module adds no '/' after a directory ending
// in '\', and valid_module_name refuses a name holding either.
bool is_separator(char c) { return c == '/' || c == '\\'; }

bool valid_module_name(const char* name) {
  if (!name || !*name) return false;
  for (const char* p = name; *p; ++p)
    if (is_separator(*p)) return false;
  return true;
}

// Asks the open descriptor, not the path, so the answer holds for the file actually opened even if
// the path was replaced after is_regular_path looked at it.
bool is_regular_stream(FILE* fp) {
  struct stat st;
  return fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode);
}

// Checked before opening: opening a FIFO or device for reading may block.
bool is_regular_path(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Takes the time from the open stream so that it belongs to the text about to be read; the path is
// asked only if fstat fails. The result is -1 when both fail.
int32_t stream_mtime(FILE* fp, const char* path) {
  struct stat st;
  if (fstat(fileno(fp), &st) == 0) return int32_t(st.st_mtime);
  return file_mtime(path);
}

// A private copy of a C string (module names borrowed from objects that
// user code may change while a module runs).
class NameCopy {
 public:
  // A failed copy leaves the memory error set and ok() false, so callers test ok() before using
  // get().
  explicit NameCopy(const char* s) {
    if (buf_.assign(s, strlen(s)) != 0) ok_ = false;
  }
  bool ok() const { return ok_; }
  const char* get() const { return buf_.c_str(); }

 private:
  PathBuffer buf_;
  bool ok_ = true;
};

}  // namespace

// ---------------------------------------------------------------------------
// Path buffers.

PathBuffer::~PathBuffer() { mem_free(data_); }

// Makes room for n characters plus the final NUL. Capacity starts at 256 and doubles: with 256
// bytes held, n = 255 fits as it is, while n = 600 goes through 512 to 1024.
int PathBuffer::reserve(size_t n) {
  if (n + 1 <= cap_) return 0;
  size_t want = cap_ ? cap_ * 2 : 256;
  while (want < n + 1) want *= 2;
  // The result goes to a local first, because a failed realloc leaves the old block valid and
  // data_ must still own it.
  char* p = static_cast<char*>(mem_realloc(data_, want));
  if (!p) {
    error_no_memory();
    return -1;
  }
  data_ = p;
  cap_ = want;
  return 0;
}

// Empties the buffer but keeps its block for reuse. If the append then fails, the buffer holds an
// empty string rather than the old text.
int PathBuffer::assign(const char* s, size_t n) {
  len_ = 0;
  if (data_) data_[0] = '\0';
  return append(s, n);
}

// Growing may move the block, so pointers taken earlier from c_str() or data() go stale, and s
// must not point into this buffer. On failure the old contents stay unchanged.
int PathBuffer::append(const char* s, size_t n) {
  if (reserve(len_ + n) != 0) return -1;
  if (n) memcpy(data_ + len_, s, n);
  len_ += n;
  data_[len_] = '\0';
  return 0;
}

int PathBuffer::append(const char* s) { return append(s, strlen(s)); }

// Only shortens; a length at or beyond the current one is ignored. search_module uses it to drop
// one suffix before trying the next.
void PathBuffer::truncate(size_t n) {
  if (n < len_) {
    len_ = n;
    data_[n] = '\0';
  }
}

// ---------------------------------------------------------------------------
// The module table.

const SuffixEntry suffix_table[] = {
    {".qm", "r", QM_SOURCE},
    {".qmc", "rb", QM_COMPILED},
    {nullptr, nullptr, 0},
};

// A second call would overwrite the owning pointer and lose the modules already loaded, so it is
// fatal. release() hands the reference to `modules`.
void initimport() {
  if (modules) fatal_error("duplicate initimport() call");
  Ref<> d = make_dict();
  if (!d) fatal_error("no mem for dictionary of modules");
  modules = d.release();
}

void module_table_teardown() {
  Object* d = modules;
  if (!d) return;
  // Cleared before the dictionary is emptied, so that code reached while modules are being
  // released finds no table instead of a half-emptied one. A second teardown call then does
  // nothing.
  modules = nullptr;
  dict_clear(d);
  decref(d);
}

// Both accessors lend the reference held by `modules`; callers must not release it and must expect
// null.
Object* module_table() { return modules; }
Object* get_module_dict() { return modules; }

// Returns the module already in the table when there is one, which is how a reload runs in the
// same dictionary and keeps its old names. An entry that is not a module is replaced by a new one.
Ref<> get_or_create_module(const char* name) {
  if (!modules) return table_deleted();
  Object* m = dict_get_text(modules, name);
  if (m && is_module(m)) return newref(m);
  // A null lookup means either absent or failed; only the pending error tells them apart, and
  // after a failure no new module may be made.
  if (!m && error_current()) return nullptr;  // the lookup itself failed
  Ref<> fresh = make_module(name);
  if (!fresh) return nullptr;
  if (dict_set_text(modules, name, fresh) != 0) return nullptr;
  return fresh;
}

// Runs the code with the module's dictionary as both globals and locals. The module is in the
// table before the code starts, so a circular import finds it there, partly filled, instead of
// loading it again. If the code fails the result is null, but the entry stays.
Ref<> run_module_code(const char* name, Object* code) {
  Ref<> m = get_or_create_module(name);
  if (!m) return nullptr;
  Object* d = module_dict(m);
  if (!d) return nullptr;
  // An existing "__builtins__" is kept, for instance on reload. A failed lookup is treated as
  // absent, so its error is dropped before the default is stored.
  if (!dict_get_text(d, "__builtins__")) {
    if (error_current()) error_clear();
    if (dict_set_text(d, "__builtins__", current_builtins()) != 0) return nullptr;
  }
  if (is_code(code)) {
    // The name comes from the code object, so a module run from a compiled file shows the path
    // that was given to the compiler. The attribute is optional, hence a failure to store it is
    // forgotten.
    if (dict_set_text(d, "__file__", static_cast<CodeObject*>(code)->co_filename) != 0)
      error_clear();
  }
  Ref<> r = run_code(code, d, d);
  if (!r) return nullptr;
  return m;
}

// ---------------------------------------------------------------------------
// Built-in and frozen modules.

int start_builtin_module(const char* name) {
  // Results: 0 when the name is not built in, so the caller may look elsewhere; 1 when started; -1
  // with an error set.
  const BuiltinModuleEntry* e = find_builtin(name);
  if (!e) return 0;
  if (!e->init) {
    error_set_text(ImportError, "Cannot re-init internal module");
    return -1;
  }
  if (verbose_flag) fprintf(stderr, "import %s # builtin\n", name);
  // The init function's own result is not looked at. Failure shows either as ModuleInitAborted,
  // handled below, or as an error still pending after a normal return, tested at the end.
  try {
    ModuleInitScope scope;
    e->init();
  } catch (const ModuleInitAborted& failure) {
    // Keep the cause (usually MemoryError); forget the half-made module so
    // that a later import starts afresh.
    if (!error_current()) error_format(ImportError, "%.200s", failure.message);
    // The original error is set aside first, because looking up and deleting the table entry may
    // raise errors of their own. Those are cleared, then the original is put back for the caller.
    Ref<> type, value, tb;
    error_take(&type, &value, &tb);
    if (modules && dict_get_text(modules, name)) dict_del_text(modules, name);
    error_clear();
    error_put_back(std::move(type), std::move(value), std::move(tb));
    return -1;
  }
  return error_current() ? -1 : 1;
}

// Uses the same 0, 1 and -1 results as start_builtin_module. Each call decodes the stored bytes
// and runs them again; the module is left in the table for the caller to fetch.
int start_frozen_module(const char* name) {
  const FrozenModule* f = find_frozen(name);
  if (!f) return 0;
  if (verbose_flag) fprintf(stderr, "import %s # frozen\n", name);
  Ref<> co = rds_object(reinterpret_cast<const char*>(f->code), f->size);
  if (!co) return -1;
  if (!is_code(co)) {
    error_set_text(TypeError, "frozen object is not a code object");
    return -1;
  }
  Ref<> m = run_module_code(name, co);
  return m ? 1 : -1;
}

// Only decodes the object: nothing is run and the table is not touched. Unlike start_frozen_module
// it reports an unknown name as an error and does not check the type.
Ref<> frozen_code_object(const char* name) {
  const FrozenModule* f = find_frozen(name);
  if (!f) {
    error_set_text(ImportError, "No such frozen object");
    return nullptr;
  }
  return rds_object(reinterpret_cast<const char*>(f->code), f->size);
}

// ---------------------------------------------------------------------------
// Searching sys.path.

int32_t file_mtime(const char* path) {
  // -1 stands for "no time available", and load_source_stream then works without a compiled file.
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  return int32_t(st.st_mtime);
}

// On success *fp is an open stream the caller must close and *buf holds its path; on failure *fp
// is null and an error is set. With "lib" in the list and name "spam", "lib/spam.qm" is tried
// first, then "lib/spam.qmc", then the next directory.
const SuffixEntry* search_module(const char* name, Object* path, PathBuffer* buf, FILE** fp) {
  *fp = nullptr;
  if (!valid_module_name(name)) {
    error_format(ImportError, "No module named %.200s", name ? name : "");
    return nullptr;
  }
  // A null path selects sys.path, fetched afresh for each search, so changes made by programs take
  // effect at once.
  Object* list = path ? path : sys_get("path");
  if (!list || !is_list(list)) {
    error_set_text(ImportError, "sys.path must be a list of directory names");
    return nullptr;
  }
  size_t namelen = strlen(name);
  for (int i = 0; i < list_len(list); i++) {
    Object* entry = list_item(list, i);
    if (!is_string(entry)) continue;
    size_t n = size_t(str_size(entry));
    const char* dir = str_chars(entry);
    // The file functions stop at the first NUL and would look in a different directory, so an
    // entry containing one is skipped.
    if (memchr(dir, '\0', n)) continue;
    if (buf->assign(dir, n) != 0) return nullptr;
    // An empty entry gets no '/', since that would turn it into the root; the name alone is then
    // looked up in the current directory.
    if (n > 0 && !is_separator(dir[n - 1]) && buf->append("/", 1) != 0) return nullptr;
    size_t len = buf->size();
    const char* full = buf->c_str();
    // The buffer ends in a separator here, so the last 8 characters are the directory name and
    // that separator, and 7 are compared. In "lib/dos_8x3/", "LongModule" becomes "longmodu".
    // `full` is not used after the appends below, which may move the block.
    if (len >= 8 && strncmp(full + len - 8, "dos_8x3", 7) == 0) {
      char shortname[9];
      size_t k = namelen < 8 ? namelen : 8;
      for (size_t j = 0; j < k; j++)
        shortname[j] = char(tolower(static_cast<unsigned char>(name[j])));
      if (buf->append(shortname, k) != 0) return nullptr;
    } else if (buf->append(name, namelen) != 0) {
      return nullptr;
    }
    size_t base = buf->size();
    for (const SuffixEntry* s = suffix_table; s->suffix; ++s) {
      // Cuts back to the path without suffix; otherwise the second try would be "spam.qm.qmc".
      buf->truncate(base);
      if (buf->append(s->suffix) != 0) return nullptr;
      if (verbose_flag > 1) fprintf(stderr, "# trying %s\n", buf->c_str());
      if (!is_regular_path(buf->c_str())) continue;
      FILE* f = fopen(buf->c_str(), s->mode);
      // A file that exists but cannot be opened is passed over like a missing one, and the search
      // goes on.
      if (!f) continue;
      if (!is_regular_stream(f)) {
        fclose(f);
        continue;
      }
      *fp = f;
      return s;
    }
  }
  error_format(ImportError, "No module named %.200s", name);
  return nullptr;
}

// Owns the stream from search_module: the loaders below read it but leave it open, and it is
// closed here once they return, whether or not they succeeded.
Ref<> load_by_search(const char* name) {
  PathBuffer buf;
  FILE* fp = nullptr;
  const SuffixEntry* e = search_module(name, nullptr, &buf, &fp);
  if (!e) return nullptr;
  Ref<> m;
  switch (e->kind) {
    case QM_SOURCE:
      m = load_source_stream(name, buf.c_str(), fp);
      break;
    case QM_COMPILED:
      m = load_compiled_stream(name, buf.c_str(), fp);
      break;
    // No entry of suffix_table has this kind, so the search above does not produce it.
    case C_EXTENSION:
      error_set_text(ImportError, "dynamically linked modules not supported");
      break;
    default:
      error_set_text(SystemError, "find_module returned unexpected result");
      break;
  }
  fclose(fp);
  return m;
}

// ---------------------------------------------------------------------------
// Source and compiled files.

int compiled_path_for(const char* source_path, PathBuffer* buf) {
  size_t n = strlen(source_path);
  if (buf->assign(source_path, n) != 0) return -1;
  return buf->append("c", 1);
}

// Null means "use the source" and sets no error here. On success both header words have been read,
// so the stream stands at the code object, where read_code_from_compiled must begin.
FILE* open_valid_compiled(const char* path, int32_t mtime, const char* compiled_path) {
  if (!is_regular_path(compiled_path)) return nullptr;
  FILE* fp = fopen(compiled_path, "rb");
  if (!fp) return nullptr;
  if (!is_regular_stream(fp)) {  // a directory or device is no compiled file
    fclose(fp);
    return nullptr;
  }
  if (uint32_t(stream_read_long(fp)) != COMPILED_FILE_MAGIC) {
    if (verbose_flag) fprintf(stderr, "# %s has bad magic\n", compiled_path);
    fclose(fp);
    return nullptr;
  }
  // The times must be equal, not merely newer: a source replaced by an older copy also makes the
  // compiled file stale.
  if (stream_read_long(fp) != mtime) {
    if (verbose_flag) fprintf(stderr, "# %s has bad mtime\n", compiled_path);
    fclose(fp);
    return nullptr;
  }
  if (verbose_flag) fprintf(stderr, "# %s matches %s\n", compiled_path, path);
  return fp;
}

// Expects the stream just past the header. A null object without an error and an object of another
// type both become ImportError, so a null result comes with an error set.
Ref<> read_code_from_compiled(FILE* fp) {
  Ref<> v = rd_object_nullable(fp);
  if (!v && error_current()) return nullptr;
  if (!v || !is_code(v)) {
    error_set_text(ImportError, "Non-code object in .qmc file");
    return nullptr;
  }
  return v;
}

// Used when the compiled file is loaded by itself. The time word is read only to step over it, as
// there is no source to compare it with, and damage here is an error instead of a reason to
// recompile.
Ref<> load_compiled_stream(const char* name, const char* compiled_path, FILE* fp) {
  if (uint32_t(stream_read_long(fp)) != COMPILED_FILE_MAGIC) {
    error_set_text(ImportError, "Bad magic number in .qmc file");
    return nullptr;
  }
  (void)stream_read_long(fp);
  Ref<> co = read_code_from_compiled(fp);
  if (!co) return nullptr;
  if (verbose_flag) fprintf(stderr, "import %s # precompiled from %s\n", name, compiled_path);
  return run_module_code(name, co);
}

Ref<> compile_source_stream(const char* path, FILE* fp) {
  Node* tree = parse_source_stream(fp, path, file_input);
  if (!tree) return nullptr;
  Ref<> co = compile_tree(tree, path);
  // The tree is freed whether or not compiling succeeded, since the code object does not need it.
  node_free(tree);
  return co;
}

// Writing is a mere saving for later runs: the caller already has the code, so failures are told
// only in verbose mode and no error is left set.
void write_compiled_file(Object* code, const char* compiled_path, int32_t mtime) {
  int64_t age = int64_t(time(nullptr)) - int64_t(mtime);
  // With the clock at 1000, a source time of 999 gives age 1 and nothing is written; 998 gives 2
  // and the file is written. A source time in the future gives a negative age and is refused too.
  if (age < FRESH_SOURCE_SECONDS) {
    if (verbose_flag) fprintf(stderr, "# %s not written (source too recent)\n", compiled_path);
    return;
  }
  PathBuffer tmp;
  if (tmp.assign(compiled_path, strlen(compiled_path)) != 0 || tmp.append(".XXXXXX") != 0) {
    error_clear();
    if (verbose_flag) fprintf(stderr, "# can't create %s\n", compiled_path);
    return;
  }
  // mkstemp replaces the X's in place, which is why it gets the writable data(); from here on tmp
  // holds the real name, used by the unlink and rename calls.
  int fd = mkstemp(tmp.data());
  if (fd < 0) {
    if (verbose_flag) fprintf(stderr, "# can't create %s\n", compiled_path);
    return;
  }
  // The mask can be read only by setting it, so it is put back at once. mkstemp makes the file
  // private to its owner; with a mask of 022 it gets mode 0644, as an ordinary new file would.
  mode_t mask = umask(0);
  umask(mask);
  (void)fchmod(fd, 0666 & ~mask);
  FILE* fp = fdopen(fd, "wb");
  if (!fp) {
    // When fdopen fails the descriptor still belongs to this function; after success fclose closes
    // it.
    close(fd);
    unlink(tmp.c_str());
    if (verbose_flag) fprintf(stderr, "# can't create %s\n", compiled_path);
    return;
  }
  // For failures while the stream is open: drops any error, closes the stream and removes the
  // temporary file, leaving an existing target untouched.
  auto give_up = [&] {
    if (error_current()) error_clear();
    if (verbose_flag) fprintf(stderr, "# can't write %s\n", compiled_path);
    fclose(fp);
    unlink(tmp.c_str());
  };
  // The time word stays 0 until the body is complete.
  stream_write_long(int32_t(COMPILED_FILE_MAGIC), fp);
  stream_write_long(0, fp);
  if (stream_write_object(code, fp) != 0 || ferror(fp)) return give_up();
  // Offset 4 is the time word, just behind the four-byte magic.
  if (fseek(fp, 4, SEEK_SET) != 0) return give_up();
  stream_write_long(mtime, fp);
  if (fflush(fp) != 0 || ferror(fp)) return give_up();
  // Buffered data may fail to reach the disk as late as this. The stream is gone even when fclose
  // fails, so give_up, which would close it again, cannot be used.
  if (fclose(fp) != 0) {
    unlink(tmp.c_str());
    if (verbose_flag) fprintf(stderr, "# can't write %s\n", compiled_path);
    return;
  }
  if (rename(tmp.c_str(), compiled_path) != 0) {  // the target can't be made
    unlink(tmp.c_str());
    if (verbose_flag) fprintf(stderr, "# can't create %s\n", compiled_path);
    return;
  }
  if (verbose_flag) fprintf(stderr, "# wrote %s\n", compiled_path);
}

// Tries the compiled file first and reads fp only when that gives no code. The caller keeps
// ownership of fp.
Ref<> load_source_stream(const char* name, const char* path, FILE* fp) {
  int32_t mtime = stream_mtime(fp, path);
  PathBuffer cpath;
  bool have_cpath = mtime != -1 && compiled_path_for(path, &cpath) == 0;
  // Running out of memory for the compiled path is no reason to fail the import; it goes on from
  // the source alone.
  if (!have_cpath && error_current()) error_clear();
  Ref<> co;
  if (have_cpath) {
    if (FILE* cf = open_valid_compiled(path, mtime, cpath.c_str())) {
      co = read_code_from_compiled(cf);
      fclose(cf);
      if (co) {
        if (verbose_flag)
          fprintf(stderr, "import %s # precompiled from %s\n", name, cpath.c_str());
      } else {
        // A damaged compiled file beside its source: use the source.
        error_clear();
        if (verbose_flag) fprintf(stderr, "# %s is damaged\n", cpath.c_str());
      }
    }
  }
  if (!co) {
    co = compile_source_stream(path, fp);
    if (!co) return nullptr;
    if (verbose_flag) fprintf(stderr, "import %s # from %s\n", name, path);
    // Written before the module runs, so the compiled file is kept even if the module's own code
    // then fails.
    if (have_cpath) write_compiled_file(co, cpath.c_str(), mtime);
  }
  return run_module_code(name, co);
}

// ---------------------------------------------------------------------------
// import and reload.

Ref<> import_by_name(const char* name) {
  if (!modules) return table_deleted();
  // Whatever object is stored under the name is returned, even one that is not a module.
  if (Object* m = dict_get_text(modules, name)) return newref(m);
  if (error_current()) error_clear();
  int r = start_builtin_module(name);
  if (r == 0) r = start_frozen_module(name);
  if (r == 0) return load_by_search(name);
  if (r < 0) return nullptr;
  // Starting the module ran other code, which may have removed the table or the entry, so both are
  // looked up again.
  if (!modules) return table_deleted();
  Object* m = dict_get_text(modules, name);
  if (!m) {
    if (!error_current()) error_set_text(SystemError, "built-in module not initialized properly");
    return nullptr;
  }
  return newref(m);
}

Ref<> reload_by_module(Object* module) {
  if (!module || !is_module(module)) {
    error_set_text(TypeError, "reload() argument must be module");
    return nullptr;
  }
  const char* borrowed = module_name(module);
  if (!borrowed) return nullptr;
  NameCopy name(borrowed);
  if (!name.ok()) return nullptr;
  if (!modules) return table_deleted();
  // The very same object must be in the table. For a module since replaced under its name, the
  // loaders would fill the other one.
  if (dict_get_text(modules, name.get()) != module) {
    if (error_current()) error_clear();
    error_set_text(ImportError, "reload() module not in sys.modules");
    return nullptr;
  }
  // Keeps the module alive while its code runs, since that code may remove it from the table.
  Ref<> hold = newref(module);
  int r = start_builtin_module(name.get());
  if (r == 0) r = start_frozen_module(name.get());
  if (r == 0) return load_by_search(name.get());
  if (r < 0) return nullptr;
  return hold;
}

// ---------------------------------------------------------------------------
// The imp module.

namespace {

FILE* stream_of(Object* f) {
  FILE* fp = file_stream(f);
  if (!fp) error_set_text(ValueError, "bad/closed file object");
  return fp;
}

// Gives the magic as four bytes, lowest first: a value of 0x01020304 would yield 04 03 02 01.
Ref<> imp_get_magic(Object*, Object* args) {
  if (!getargs_tuple(args, "")) return nullptr;
  char b[4] = {char(COMPILED_FILE_MAGIC & 0xff), char((COMPILED_FILE_MAGIC >> 8) & 0xff),
               char((COMPILED_FILE_MAGIC >> 16) & 0xff), char((COMPILED_FILE_MAGIC >> 24) & 0xff)};
  return make_string(b, 4);
}

Ref<> imp_get_suffixes(Object*, Object* args) {
  if (!getargs_tuple(args, "")) return nullptr;
  Ref<> list = make_list(0);
  if (!list) return nullptr;
  for (const SuffixEntry* s = suffix_table; s->suffix; ++s) {
    Ref<> item = mkvalue("ssi", s->suffix, s->mode, s->kind);
    if (!item || list_append(list, item) != 0) return nullptr;
  }
  return list;
}

Ref<> imp_find_module(Object*, Object* args) {
  const char* name;
  Object* path = nullptr;
  if (!getargs_tuple(args, "s|O!", &name, &ListType, &path)) return nullptr;
  PathBuffer buf;
  FILE* fp = nullptr;
  const SuffixEntry* e = search_module(name, path, &buf, &fp);
  if (!e) return nullptr;
  // The new file object takes over the stream and closes it with fclose; only if it cannot be made
  // is the stream still ours to close.
  Ref<> file = new_file_object(fp, buf.c_str(), e->mode, fclose);
  if (!file) {
    fclose(fp);
    return nullptr;
  }
  // The result is (file, path, (suffix, mode, kind)), the inner tuple having the form of an
  // imp_get_suffixes item.
  return mkvalue("Os(ssi)", file.get(), buf.c_str(), e->suffix, e->mode, e->kind);
}

// Turns the 0, 1 and -1 results into Python-level ones: None for an unknown name, the module when
// started, and null with the error already set.
Ref<> started_module(int r, const char* name) {
  if (r < 0) return nullptr;
  if (r == 0) return new_none();
  return get_or_create_module(name);
}

Ref<> imp_init_builtin(Object*, Object* args) {
  const char* name;
  if (!getargs_tuple(args, "s", &name)) return nullptr;
  return started_module(start_builtin_module(name), name);
}

Ref<> imp_init_frozen(Object*, Object* args) {
  const char* name;
  if (!getargs_tuple(args, "s", &name)) return nullptr;
  return started_module(start_frozen_module(name), name);
}

Ref<> imp_get_frozen_object(Object*, Object* args) {
  const char* name;
  if (!getargs_tuple(args, "s", &name)) return nullptr;
  return frozen_code_object(name);
}

Ref<> imp_is_builtin(Object*, Object* args) {
  const char* name;
  if (!getargs_tuple(args, "s", &name)) return nullptr;
  const BuiltinModuleEntry* e = find_builtin(name);
  // -1 marks a built-in without an init function, the kind start_builtin_module refuses to start.
  return make_int(!e ? 0 : (e->init ? 1 : -1));
}

Ref<> imp_is_frozen(Object*, Object* args) {
  const char* name;
  if (!getargs_tuple(args, "s", &name)) return nullptr;
  return make_int(find_frozen(name) ? 1 : 0);
}

Ref<> imp_load_compiled(Object*, Object* args) {
  const char *name, *path;
  Object* f;
  if (!getargs_tuple(args, "ssO!", &name, &path, &FileType, &f)) return nullptr;
  FILE* fp = stream_of(f);
  if (!fp) return nullptr;
  // The stream stays the property of the file object and is not closed here; reading moves its
  // position.
  return load_compiled_stream(name, path, fp);
}

Ref<> imp_load_source(Object*, Object* args) {
  const char *name, *path;
  Object* f;
  if (!getargs_tuple(args, "ssO!", &name, &path, &FileType, &f)) return nullptr;
  FILE* fp = stream_of(f);
  if (!fp) return nullptr;
  return load_source_stream(name, path, fp);
}

Ref<> imp_load_dynamic(Object*, Object* args) {
  const char *name, *path;
  Object* f = nullptr;
  if (!getargs_tuple(args, "ss|O!", &name, &path, &FileType, &f)) return nullptr;
  // A closed file is reported as ValueError before the general refusal; leaving the file out is
  // allowed.
  if (f && !stream_of(f)) return nullptr;
  error_set_text(ImportError, "dynamically linked modules not supported");
  return nullptr;
}

// The new module is not entered in the table, so a later import of that name does not find it.
Ref<> imp_new_module(Object*, Object* args) {
  const char* name;
  if (!getargs_tuple(args, "s", &name)) return nullptr;
  return make_module(name);
}

const MethodEntry imp_methods[] = {
    {"get_frozen_object", imp_get_frozen_object, ARGS_AS_TUPLE, nullptr},
    {"get_magic", imp_get_magic, ARGS_AS_TUPLE, nullptr},
    {"get_suffixes", imp_get_suffixes, ARGS_AS_TUPLE, nullptr},
    {"find_module", imp_find_module, ARGS_AS_TUPLE, nullptr},
    {"init_builtin", imp_init_builtin, ARGS_AS_TUPLE, nullptr},
    {"init_frozen", imp_init_frozen, ARGS_AS_TUPLE, nullptr},
    {"is_builtin", imp_is_builtin, ARGS_AS_TUPLE, nullptr},
    {"is_frozen", imp_is_frozen, ARGS_AS_TUPLE, nullptr},
    {"load_compiled", imp_load_compiled, ARGS_AS_TUPLE, nullptr},
    {"load_dynamic", imp_load_dynamic, ARGS_AS_TUPLE, nullptr},
    {"load_source", imp_load_source, ARGS_AS_TUPLE, nullptr},
    {"new_module", imp_new_module, ARGS_AS_TUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Runs only at start-up, where a missing constant cannot be reported to a program, so failure is
// fatal.
void set_int_constant(Object* d, const char* name, int value) {
  Ref<> v = make_int(value);
  if (!v || dict_set_text(d, name, v) != 0) fatal_error("imp module initialization failed");
}

}  // namespace

void init_imp() {
  Object* m = init_module("imp", imp_methods, nullptr, nullptr, API_VERSION);
  Object* d = module_dict(m);
  if (!d) fatal_error("imp module initialization failed");
  set_int_constant(d, "SEARCH_ERROR", SEARCH_ERROR);
  set_int_constant(d, "QM_SOURCE", QM_SOURCE);
  set_int_constant(d, "QM_COMPILED", QM_COMPILED);
  set_int_constant(d, "C_EXTENSION", C_EXTENSION);
}

}  // namespace quelm
