// Traceback objects and the traceback printer.
//
// An entry owns its frame and the next entry inward; entries are immutable
// once made.  The chain under construction lives in the error indicator and
// is reached through traceback_fetch / traceback_store (core/error.h).  The
// printer writes through writestring, so the target may be any object with
// a write method; source lines come only from regular files, read with a
// buffer that grows to the longest line.

#include "runtime/traceback.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "compiler/code.h"
#include "core/error.h"
#include "core/member.h"
#include "eval/frame.h"
#include "eval/periodic.h"
#include "objects/fileobject.h"
#include "objects/intobject.h"
#include "objects/listobject.h"
#include "objects/stringobject.h"
#include "runtime/sysmodule.h"

namespace quelm {

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
const MemberEntry traceback_members[] = {
    {"tb_next", MEMBER_OBJECT, int(offsetof(TracebackObject, tb_next)), MEMBER_READONLY},
    {"tb_frame", MEMBER_OBJECT, int(offsetof(TracebackObject, tb_frame)), MEMBER_READONLY},
    {"tb_lasti", MEMBER_INT, int(offsetof(TracebackObject, tb_lasti)), MEMBER_READONLY},
    {"tb_lineno", MEMBER_INT, int(offsetof(TracebackObject, tb_lineno)), MEMBER_READONLY},
    {nullptr, 0, 0, 0},
};
#pragma GCC diagnostic pop

void tb_destroy(Object* o) {
  auto* tb = static_cast<TracebackObject*>(o);
  xdecref(tb->tb_next);
  xdecref(tb->tb_frame);
  free_object(o);
}

Ref<> tb_getattr(Object* o, const char* name) { return member_get(o, traceback_members, name); }

/// printf into a std::string of any length; empty on failure.
std::string format_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format_text(const char* fmt, ...) {
  va_list va;
  va_start(va, fmt);
  va_list copy;
  va_copy(copy, va);
  int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string s;
  if (n > 0) {
    try {
      s.resize(size_t(n) + 1);
      vsnprintf(s.data(), s.size(), fmt, va);
      s.resize(size_t(n));
    } catch (const std::bad_alloc&) {
      s.clear();
    }
  }
  va_end(va);
  return s;
}

/// Opens `path` for reading when it names a regular file.
FILE* open_regular(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  return fopen(path, "r");
}

/// Looks for the tail of `filename` (after the last '/' or '\\') in the
/// directories of sys.path; on success *shown becomes the name found.
FILE* open_along_path(const char* filename, std::string* shown) {
  const char* tail = filename;
  for (const char* p = filename; *p; ++p)
    if (*p == '/' || *p == '\\') tail = p + 1;
  Object* path = sys_get("path");
  if (!path || !is_list(path) || !*tail) return nullptr;
  for (int i = 0; i < list_len(path); ++i) {
    Object* entry = list_item(path, i);
    if (!is_string(entry)) continue;
    int len = str_size(entry);
    if (int(strlen(str_chars(entry))) != len) continue;  // holds a NUL
    try {
      std::string candidate(str_chars(entry), size_t(len));
      if (!candidate.empty() && candidate.back() != '/') candidate += '/';
      candidate += tail;
      if (FILE* fp = open_regular(candidate.c_str())) {
        *shown = std::move(candidate);
        return fp;
      }
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  return nullptr;
}

/// Writes the "File" line of one entry and, when the source can be found,
/// the line itself.
void display_line(Object* out, const char* filename, int lineno, const char* funcname) {
  std::string shown = filename;
  FILE* fp = open_regular(filename);
  if (!fp) fp = open_along_path(filename, &shown);
  std::string head =
      format_text("  File \"%.900s\", line %d, in %s\n", shown.c_str(), lineno, funcname);
  writestring(head.c_str(), out);
  if (!fp) return;
  if (lineno >= 1) {
    char* line = nullptr;
    size_t cap = 0;
    ssize_t got = 0;
    int i = 0;
    while (i < lineno && (got = getline(&line, &cap, fp)) >= 0) ++i;
    if (i == lineno && got >= 0 && line) {
      const char* p = line;
      while (*p == ' ' || *p == '\t' || *p == '\f') ++p;
      writestring("    ", out);
      writestring(p, out);
      size_t n = strlen(p);
      if (n == 0 || p[n - 1] != '\n') writestring("\n", out);
    }
    free(line);
  }
  fclose(fp);
}

}  // namespace

TypeObject TracebackType{{
    .name = "traceback",
    .basic_size = sizeof(TracebackObject),
    .destroy = tb_destroy,
    .get_attr = tb_getattr,
}};

Ref<> traceback_new(Object* next, Object* frame, int lasti, int lineno) {
  if ((next && !is_traceback(next)) || !frame || !is_frame(frame)) {
    error_bad_internal_call();
    return nullptr;
  }
  auto* tb = alloc<TracebackObject>(&TracebackType);
  if (!tb) return nullptr;
  xincref(next);
  tb->tb_next = static_cast<TracebackObject*>(next);
  incref(frame);
  tb->tb_frame = frame;
  tb->tb_lasti = lasti;
  tb->tb_lineno = lineno;
  return steal(tb);
}

int traceback_add_frame(Object* frame) {
  Ref<> current = traceback_fetch();
  auto* f = static_cast<FrameObject*>(frame);
  Ref<> tb = traceback_new(current, frame, f ? f->f_lasti : 0, f ? f->f_lineno : 0);
  if (!tb) {
    // Keep the chain made so far.
    traceback_store(current);
    return -1;
  }
  return traceback_store(tb);
}

int traceback_print(Object* v, Object* file) {
  if (!v) return 0;
  if (!is_traceback(v)) {
    error_bad_internal_call();
    return -1;
  }
  long limit = 1000;
  if (Object* lim = sys_get("tracebacklimit"); lim && is_int(lim)) {
    limit = int_value(lim);
    if (limit <= 0) return 0;
  }
  writestring("Traceback (innermost last):\n", file);
  long depth = 0;
  for (auto* tb = static_cast<TracebackObject*>(v); tb; tb = tb->tb_next) ++depth;
  // Hold the chain while printing (the first entry owns the rest): a write
  // method may run user code.
  Ref<> hold = newref(v);
  for (auto* tb = static_cast<TracebackObject*>(v); tb; tb = tb->tb_next) {
    if (interrupt_occurred()) break;
    if (depth <= limit) {
      auto* code = static_cast<FrameObject*>(tb->tb_frame)->f_code;
      display_line(file, str_chars(code->co_filename), tb->tb_lineno, str_chars(code->co_name));
    }
    --depth;
  }
  return 0;
}

}  // namespace quelm
