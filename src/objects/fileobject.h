// File objects (type "file"): a buffered C stream with its name, mode and
// closing function, plus the soft-space flag of the print statement.  Also
// the file-like operations through which everything that prints or reads
// lines goes, so sys.stdout / sys.stdin / sys.stderr may be any object with
// write / readline methods.
//
// Invariant: `stream` is null exactly when the file is closed; `name` and
// `mode` are string objects for the object's whole life.
#pragma once

#include <cstdio>

#include "core/object.h"

namespace quelm {

using file_close_fn = int (*)(FILE*);

struct FileObject : Object {
  FILE* stream;                  // null once closed
  Object* name;                  // string
  Object* mode;                  // string
  file_close_fn close_function;  // null: the stream is never closed
  int softspace;                 // print statement: a space is due
};

extern TypeObject FileType;

inline bool is_file(Object* o) { return o->type == &FileType; }

/// Wraps an open stream.  Null (MemoryError) when the strings can't be
/// made; the stream is then not closed.
Ref<> new_file_object(FILE* fp, const char* name, const char* mode, file_close_fn close);
/// Opens a file; IOError from errno on failure.  The mode must match
/// [rwa][+bt]* (IOError EINVAL otherwise); a directory gives IOError EISDIR.
Ref<> open_file_object(const char* name, const char* mode);
/// fopen that refuses a directory (which opens on this host but cannot be
/// read as a file): null with errno set, EISDIR for a directory.  errno is
/// cleared first.
FILE* fopen_not_directory(const char* name, const char* mode);
/// Buffer size request of open(); accepted and ignored.
void set_file_buffer(Object* f, int bufsize);
/// The stream of a file object (null when closed or not a file object).
FILE* file_stream(Object* f);
/// The name object of a file object (borrowed), or null.
Object* file_name(Object* f);
/// Reads a line: n > 0 at most n chars; n == 0 a whole line; n < 0 a
/// whole line without its newline, EOFError at end of file.
Ref<> file_getline(Object* f, int n);
/// Line reading from any object (file or object with readline).  May run
/// user code.
Ref<> readline_from(Object* f, int n);
/// Sets the soft-space flag of `f` to `newflag` and returns the old one.
/// Never raises.  May run user code.
int softspace_swap(Object* f, int newflag);
/// Writes str (PRINT_RAW) or repr of `v` to `f`.  0 or -1.  May run user
/// code.
int writeobject(Object* v, Object* f, int flags);
/// Writes a C string to `f`; null `f` does nothing; never raises.  May run
/// user code.
void writestring(const char* s, Object* f);

/// Close function for the three standard streams: flushes but leaves the
/// process's own stream open, so error reports still reach it.
int std_stream_close(FILE* fp);
/// errno of the last failed std_stream_close (0 when none failed).
int std_stream_errno();

}  // namespace quelm
