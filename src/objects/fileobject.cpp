// File objects and the file-like operations.
//
// A file object owns a C stream until close() or destruction.  `stream` is
// null exactly when the file is closed; every method but close() then raises
// ValueError "I/O operation on closed file".  The three standard streams use
// `std_stream_close`, which only flushes, so a program that closes
// sys.stdout or sys.stderr leaves the process's own streams usable for error
// reports.  Offsets for seek and tell are 64-bit.

#include "objects/fileobject.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

#include "core/error.h"
#include "core/member.h"
#include "core/modsupport.h"
#include "eval/call.h"
#include "eval/periodic.h"
#include "objects/intobject.h"
#include "objects/listobject.h"
#include "objects/longobject.h"
#include "objects/methodobject.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"

namespace quelm {

namespace {

FileObject* as_file(Object* o) { return static_cast<FileObject*>(o); }

std::nullptr_t err_closed() {
  error_set_text(ValueError, "I/O operation on closed file");
  return nullptr;
}

/// Raises IOError from errno and clears the stream's indicators.
Ref<> io_error(FILE* fp) {
  error_from_errno(IOError);
  if (fp) clearerr(fp);
  return nullptr;
}

// Arguments of the single-argument convention (null: none, the object, or
// the tuple of several), parsed with the old-style getargs formats so that
// the messages are the uniform ones.
bool no_args(Object* args) { return getargs(args, "") != 0; }

/// Optional int argument ("i"); `*n` keeps its default when there is none.
bool opt_int_arg(Object* args, int* n) {
  if (args == nullptr) return true;
  return getargs(args, "i", n) != 0;
}

/// The stream of an open file for a method that takes no arguments; null
/// with ValueError (closed file) or the argument error set.
FILE* stream_no_args(Object* self, Object* args) {
  FILE* fp = as_file(self)->stream;
  if (!fp) return err_closed();
  if (!no_args(args)) return nullptr;
  return fp;
}

/// An int or long offset as 64 bits.
bool offset_value(Object* o, int64_t* out) {
  if (is_int(o)) {
    *out = int_value(o);
    return true;
  }
  if (is_long(o)) {
    // Digits, most significant first; reject magnitudes beyond 63 bits.
    int32_t size = long_size(o);
    int n = size < 0 ? -size : size;
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) {
      if (v > (UINT64_MAX >> LONG_SHIFT)) goto overflow;
      v = (v << LONG_SHIFT) | long_digits(o)[i];
    }
    if (size < 0) {
      if (v > (uint64_t(1) << 63)) goto overflow;
      *out = v == (uint64_t(1) << 63) ? INT64_MIN : -int64_t(v);
    } else {
      if (v > uint64_t(INT64_MAX)) goto overflow;
      *out = int64_t(v);
    }
    return true;
  overflow:
    error_set_text(OverflowError, "long int too long to convert");
    return false;
  }
  // Any other number goes through the integer conversion of "l".
  int32_t v;
  if (!getargs(o, "l", &v)) return false;
  *out = v;
  return true;
}

Ref<> int_or_long(int64_t v) {
  if (v >= INT32_MIN && v <= INT32_MAX) return make_int(int32_t(v));
  return long_from_int64(v);
}

/// Runs the queued callbacks (the termination signal queues the shutdown)
/// and the signal handlers after an interrupted read; -1 if one raised.
int after_interrupt(FILE* fp) {
  clearerr(fp);
  if (drain_pending_calls() != 0) return -1;
  if (dispatch_pending_signals() != 0) return -1;
  return 0;
}

// ---------------------------------------------------------------------------
// Methods.

Ref<> file_close(Object* self, Object* args) {
  FileObject* f = as_file(self);
  if (!no_args(args)) return nullptr;
  int status = 0;
  if (f->stream) {
    FILE* fp = f->stream;
    if (f->close_function) {
      errno = 0;
      status = f->close_function(fp);
    }
    f->stream = nullptr;
  }
  if (status == EOF) return io_error(nullptr);
  if (status != 0) return make_int(status);
  return new_none();
}

Ref<> file_flush(Object* self, Object* args) {
  FILE* fp = stream_no_args(self, args);
  if (!fp) return nullptr;
  errno = 0;
  if (fflush(fp) != 0) return io_error(fp);
  return new_none();
}

Ref<> file_fileno(Object* self, Object* args) {
  FILE* fp = stream_no_args(self, args);
  if (!fp) return nullptr;
  return make_int(fileno(fp));
}

Ref<> file_isatty(Object* self, Object* args) {
  FILE* fp = stream_no_args(self, args);
  if (!fp) return nullptr;
  return make_int(isatty(fileno(fp)) ? 1 : 0);
}

Ref<> file_read(Object* self, Object* args) {
  FileObject* f = as_file(self);
  if (!f->stream) return err_closed();
  int n = -1;
  if (!opt_int_arg(args, &n)) return nullptr;
  // A large request starts with a bounded buffer and grows, so read(2**30)
  // on a short file does not allocate a gigabyte first.
  constexpr int64_t CHUNK = 4096;
  constexpr int64_t MAX_START = 1 << 16;
  int64_t bufsize = n >= 0 ? (n < MAX_START ? n : MAX_START) : CHUNK;
  Ref<> v = make_string(nullptr, bufsize);
  if (!v) return nullptr;
  int64_t total = 0;
  for (;;) {
    if (total == bufsize) {
      if (n >= 0 && total >= n) break;
      int64_t grow = n >= 0 ? (bufsize * 2 < n ? bufsize * 2 : int64_t(n)) : bufsize + CHUNK;
      if (grow > INT32_MAX) {
        error_no_memory();
        return nullptr;
      }
      if (string_resize(&v, grow) < 0) return nullptr;
      bufsize = grow;
    }
    errno = 0;
    size_t got = fread(str_chars(v) + total, 1, size_t(bufsize - total), f->stream);
    total += int64_t(got);
    if (ferror(f->stream) && errno == EINTR) {
      // Interrupted: run the signal handlers, then keep reading.
      if (after_interrupt(f->stream) < 0) return nullptr;
      if (!f->stream) return err_closed();  // a handler closed the file
      continue;
    }
    if (got == 0) break;
    if (n >= 0 && total == n) break;
  }
  if (total != bufsize && string_resize(&v, total) < 0) return nullptr;
  return v;
}

Ref<> file_readline(Object* self, Object* args) {
  FileObject* f = as_file(self);
  if (!f->stream) return err_closed();
  int n = 0;
  if (!opt_int_arg(args, &n)) return nullptr;
  if (args && n == 0) return make_string("", 0);
  if (n < 0) n = 0;
  return file_getline(self, n);
}

Ref<> file_readlines(Object* self, Object* args) {
  if (!stream_no_args(self, args)) return nullptr;
  Ref<> list = make_list(0);
  if (!list) return nullptr;
  for (;;) {
    Ref<> line = file_getline(self, 0);
    if (!line) return nullptr;
    if (str_size(line) == 0) break;
    if (list_append(list, line) < 0) return nullptr;
  }
  return list;
}

Ref<> file_seek(Object* self, Object* args) {
  FileObject* f = as_file(self);
  if (!f->stream) return err_closed();
  // seek(offset) or seek(offset, whence): "l" or "(li)".
  Object* off = args;
  int whence = 0;
  if (args && is_tuple(args)) {
    Object* first = tuple_len(args) == 2 ? tuple_item(args, 0) : nullptr;
    if (first && (is_int(first) || is_long(first))) {
      // Offsets beyond 32 bits stay possible on this host.
      if (!getargs(tuple_item(args, 1), "i", &whence)) return nullptr;
    } else {
      int32_t lo;
      if (!getargs(args, "(li)", &lo, &whence)) return nullptr;
    }
    off = tuple_item(args, 0);
  } else if (!args) {
    int32_t lo;
    getargs(args, "l", &lo);
    return nullptr;
  }
  int64_t offset;
  if (!offset_value(off, &offset)) return nullptr;
  errno = 0;
  if (fseeko(f->stream, off_t(offset), whence) != 0) return io_error(f->stream);
  return new_none();
}

Ref<> file_tell(Object* self, Object* args) {
  FILE* fp = stream_no_args(self, args);
  if (!fp) return nullptr;
  errno = 0;
  off_t pos = ftello(fp);
  if (pos == -1) return io_error(fp);
  return int_or_long(int64_t(pos));
}

Ref<> file_write(Object* self, Object* args) {
  FileObject* f = as_file(self);
  if (!f->stream) return err_closed();
  const char* data;
  int len;
  if (!getargs(args, "s#", &data, &len)) return nullptr;
  f->softspace = 0;
  errno = 0;
  size_t n = size_t(len);
  if (n > 0 && fwrite(data, 1, n, f->stream) != n) return io_error(f->stream);
  return new_none();
}

Ref<> file_writelines(Object* self, Object* args) {
  FileObject* f = as_file(self);
  if (!f->stream) return err_closed();
  if (!args || !is_list(args)) {
    error_set_text(TypeError, "writelines() requires list of strings");
    return nullptr;
  }
  f->softspace = 0;
  errno = 0;
  // The list may change under us only through user code; none runs here.
  for (int i = 0; i < list_len(args); ++i) {
    Object* item = list_item(args, i);
    if (!is_string(item)) {
      error_set_text(TypeError, "writelines() requires list of strings");
      return nullptr;
    }
    size_t n = size_t(str_size(item));
    if (n > 0 && fwrite(str_chars(item), 1, n, f->stream) != n) return io_error(f->stream);
  }
  return new_none();
}

const MethodEntry file_methods[] = {
    {"close", file_close, 0, nullptr},
    {"flush", file_flush, 0, nullptr},
    {"fileno", file_fileno, 0, nullptr},
    {"isatty", file_isatty, 0, nullptr},
    {"read", file_read, 0, nullptr},
    {"readline", file_readline, 0, nullptr},
    {"readlines", file_readlines, 0, nullptr},
    {"seek", file_seek, 0, nullptr},
    {"tell", file_tell, 0, nullptr},
    {"write", file_write, 0, nullptr},
    {"writelines", file_writelines, 0, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// "closed" is computed by the attribute read; its offset is never used.
const MemberEntry file_members[] = {
    {"softspace", MEMBER_INT, int(offsetof(FileObject, softspace)), 0},
    {"mode", MEMBER_OBJECT, int(offsetof(FileObject, mode)), MEMBER_READONLY},
    {"name", MEMBER_OBJECT, int(offsetof(FileObject, name)), MEMBER_READONLY},
    {"closed", MEMBER_INT, 0, MEMBER_READONLY},
    {nullptr, 0, 0, 0},
};
#pragma GCC diagnostic pop

// ---------------------------------------------------------------------------
// Slots.

void file_destroy(Object* o) {
  FileObject* f = as_file(o);
  if (f->stream && f->close_function) {
    errno = 0;
    // A failure on a standard stream is reported once, at exit.
    if (f->close_function(f->stream) != 0 && f->close_function != std_stream_close) {
      // Nobody can receive an exception here; data may have been lost, so
      // say so on the process's standard error.
      int e = errno;
      fprintf(stderr, "close failed: [Errno %d] %s (file '%s')\n", e, strerror(e),
              f->name ? str_chars(f->name) : "?");
    }
  }
  xdecref(f->name);
  xdecref(f->mode);
  free_object(o);
}

Ref<> file_repr(Object* o) {
  FileObject* f = as_file(o);
  char buf[512];
  snprintf(buf, sizeof buf, "<%s file '%.256s', mode '%.10s' at %lx>",
           f->stream ? "open" : "closed", str_chars(f->name), str_chars(f->mode),
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(o)));
  return make_string_from_text(buf);
}

Ref<> file_getattr(Object* o, const char* name) {
  FileObject* f = as_file(o);
  Ref<> m = find_method(file_methods, o, name);
  if (m) return m;
  error_clear();
  if (strcmp(name, "closed") == 0) return make_int(f->stream == nullptr ? 1 : 0);
  return member_get(f, file_members, name);
}

int file_setattr(Object* o, const char* name, Object* value) {
  if (value == nullptr) {
    error_set_text(AttributeError, "can't delete file attributes");
    return -1;
  }
  return member_set(o, file_members, name, value);
}

}  // namespace

TypeObject FileType{{
    .name = "file",
    .basic_size = sizeof(FileObject),
    .destroy = file_destroy,
    .get_attr = file_getattr,
    .set_attr = file_setattr,
    .repr = file_repr,
}};

namespace {
int std_errno = 0;  // errno of the last failed flush of a standard stream
}  // namespace

int std_stream_close(FILE* fp) {
  errno = 0;
  if (fflush(fp) == 0) return 0;
  std_errno = errno;
  return EOF;
}

int std_stream_errno() { return std_errno; }

Ref<> new_file_object(FILE* fp, const char* name, const char* mode, file_close_fn close) {
  FileObject* f = alloc<FileObject>(&FileType);
  if (!f) return nullptr;
  f->stream = nullptr;
  f->name = nullptr;
  f->mode = nullptr;
  f->close_function = close;
  f->softspace = 0;
  Ref<> r = steal(f);
  f->name = make_string_from_text(name).release();
  f->mode = make_string_from_text(mode).release();
  if (!f->name || !f->mode) return nullptr;
  f->stream = fp;
  return r;
}

FILE* fopen_not_directory(const char* name, const char* mode) {
  errno = 0;
  FILE* fp = fopen(name, mode);
  if (!fp) return nullptr;
  struct stat st;
  if (fstat(fileno(fp), &st) == 0 && S_ISDIR(st.st_mode)) {
    fclose(fp);
    errno = EISDIR;
    return nullptr;
  }
  return fp;
}

/// True for modes of the form [rwa][+bt]*.
static bool valid_mode(const char* mode) {
  if (mode[0] != 'r' && mode[0] != 'w' && mode[0] != 'a') return false;
  for (const char* p = mode + 1; *p; ++p)
    if (*p != '+' && *p != 'b' && *p != 't') return false;
  return true;
}

Ref<> open_file_object(const char* name, const char* mode) {
  Ref<> r = new_file_object(nullptr, name, mode, fclose);
  if (!r) return nullptr;
  if (!valid_mode(mode)) {
    errno = EINVAL;
    return error_from_errno(IOError);
  }
  // 't' asks for text mode, which is what the C library gives anyway.
  char cmode[16];
  size_t k = 0;
  for (const char* p = mode; *p && k + 1 < sizeof cmode; ++p)
    if (*p != 't') cmode[k++] = *p;
  cmode[k] = '\0';
  FILE* fp = fopen_not_directory(name, cmode);
  if (!fp) return error_from_errno(IOError);
  as_file(r)->stream = fp;
  return r;
}

void set_file_buffer(Object* f, int bufsize) {}

FILE* file_stream(Object* f) {
  if (!f || !is_file(f)) return nullptr;
  return as_file(f)->stream;
}

Object* file_name(Object* f) {
  if (!f || !is_file(f)) return nullptr;
  return as_file(f)->name;
}

Ref<> file_getline(Object* o, int n) {
  FileObject* f = as_file(o);
  FILE* fp = f->stream;
  int64_t size = n > 0 ? n : 100;
  Ref<> v = make_string(nullptr, size);
  if (!v) return nullptr;
  char* buf = str_chars(v);
  int64_t used = 0;
  // The stream is locked once for the whole line; it is released while
  // signal handlers run, and a handler that closed the file ends the read.
  flockfile(fp);
  errno = 0;
  for (;;) {
    int c = getc_unlocked(fp);
    if (c == EOF) {
      bool interrupted = ferror(fp) && errno == EINTR;
      funlockfile(fp);
      int failed = interrupted ? after_interrupt(fp) : (clearerr(fp), dispatch_pending_signals());
      if (failed != 0) return nullptr;
      if (!f->stream) return err_closed();
      if (interrupted) {
        flockfile(fp);
        errno = 0;
        continue;
      }
      if (n < 0 && used == 0) {
        error_set_text(EOFError, "EOF when reading a line");
        return nullptr;
      }
      flockfile(fp);
      break;
    }
    if (c == '\n' && n < 0) break;
    buf[used++] = char(c);
    if (c == '\n') break;
    if (used == size) {
      if (n > 0) break;
      if (size + 1000 > INT32_MAX) {
        funlockfile(fp);
        error_no_memory();
        return nullptr;
      }
      if (string_resize(&v, size + 1000) < 0) {
        funlockfile(fp);
        return nullptr;
      }
      size += 1000;
      buf = str_chars(v);
    }
  }
  funlockfile(fp);
  if (used != size && string_resize(&v, used) < 0) return nullptr;
  return v;
}

Ref<> readline_from(Object* f, int n) {
  if (!f) {
    error_bad_internal_call();
    return nullptr;
  }
  if (is_file(f)) {
    if (!as_file(f)->stream) return err_closed();
    return file_getline(f, n);
  }
  Ref<> reader = get_attribute(f, "readline");
  if (!reader) return nullptr;
  Ref<> args = n > 0 ? mkvalue("(i)", n) : mkvalue("()");
  if (!args) return nullptr;
  Ref<> result = call_object(reader, args);
  if (!result) return nullptr;
  if (!is_string(result)) {
    error_set_text(TypeError, "object.readline() returned non-string");
    return nullptr;
  }
  if (n < 0) {
    int len = str_size(result);
    if (len == 0) {
      error_set_text(EOFError, "EOF when reading a line");
      return nullptr;
    }
    if (str_chars(result)[len - 1] == '\n') {
      if (result->refcount == 1) {
        if (string_resize(&result, len - 1) < 0) return nullptr;
      } else {
        result = make_string(str_chars(result), len - 1);
      }
    }
  }
  return result;
}

int softspace_swap(Object* f, int newflag) {
  if (!f) return 0;
  if (is_file(f)) {
    int old = as_file(f)->softspace;
    as_file(f)->softspace = newflag;
    return old;
  }
  int old = 0;
  // This never raises: keep a pending exception out of the way.
  Ref<> t, v, tb;
  bool had_error = error_current() != nullptr;
  if (had_error) error_take(&t, &v, &tb);
  {
    Ref<> cur = get_attribute(f, "softspace");
    if (cur && is_int(cur)) old = int_value(cur);
    if (!cur) error_clear();
    Ref<> flag = make_int(newflag);
    if (!flag || set_attribute(f, "softspace", flag) < 0) error_clear();
  }
  if (had_error) error_put_back(std::move(t), std::move(v), std::move(tb));
  return old;
}

int writeobject(Object* v, Object* f, int flags) {
  if (!f) {
    error_set_text(TypeError, "writeobject with NULL file");
    return -1;
  }
  if (is_file(f)) {
    FILE* fp = as_file(f)->stream;
    if (!fp) {
      err_closed();
      return -1;
    }
    return print_object(v, fp, flags);
  }
  Ref<> writer = get_attribute(f, "write");
  if (!writer) return -1;
  Ref<> text = (flags & PRINT_RAW) ? to_str(v) : to_repr(v);
  if (!text) return -1;
  Ref<> args = mkvalue("(O)", text.get());
  if (!args) return -1;
  Ref<> result = call_object(writer, args);
  if (!result) return -1;
  return 0;
}

void writestring(const char* s, Object* f) {
  if (!f) return;
  if (is_file(f)) {
    if (FILE* fp = as_file(f)->stream) fputs(s, fp);
    return;
  }
  if (error_current()) return;
  Ref<> v = make_string_from_text(s);
  if (!v || writeobject(v, f, PRINT_RAW) != 0) error_clear();
}

}  // namespace quelm
