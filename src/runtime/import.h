// The import machinery: the table of loaded modules (published as
// sys.modules) and the way from a module name to a module object: the
// built-in module table, the frozen modules, then a search of sys.path for
// NAME.qm (source) or NAME.qmc (compiled), with the compiled form of every
// source kept beside it.  Also the `imp` module.
//
// The table is a dictionary mapping names to modules.  The process-wide
// reference to it is null before initimport and after the teardown; every
// operation that needs it then fails with SystemError "sys.modules has been
// deleted".
//
// A compiled file is the magic number, the source's modification time and
// one serialised code object.  It is written to a temporary file in the
// same directory and renamed over the target, so a reader sees either the
// old file or the complete new one.  Problems with compiled files are never
// import errors when a source exists: they are reported under -v and the
// source is used.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/object.h"

namespace quelm {

/// The compiled-file magic number, stored little-endian (04 17 0D 0A).
constexpr uint32_t COMPILED_FILE_MAGIC = 0x0A0D1704;

/// Kinds of files the search finds.
enum : int {
  SEARCH_ERROR = 0,
  QM_SOURCE = 1,
  QM_COMPILED = 2,
  C_EXTENSION = 3,
};

/// One row of the suffix table, searched in order in every directory.
struct SuffixEntry {
  const char* suffix;
  const char* mode;
  int kind;
};
/// ".qm" "r" QM_SOURCE, ".qmc" "rb" QM_COMPILED, then a row with a null suffix.
extern const SuffixEntry suffix_table[];

/// One frozen module: its name and serialised code object.
struct FrozenModule {
  const char* name;  // null ends the table
  const unsigned char* code;
  int size;
};
/// The frozen modules ("__hello__"), ended by a row with a null name.
extern const FrozenModule frozen_module_table[];

/// Creates the module table; a second call is a fatal error.
void initimport();
inline void init_import_table() { initimport(); }
/// Detaches the table, empties and releases it; nothing when already gone.
void module_table_teardown();
/// The module table (borrowed), or null.
Object* module_table();
/// Same as module_table().
Object* get_module_dict();
/// The module registered under `name` (a new reference); a missing entry, or
/// one that is not a module, is replaced by a new empty module.
Ref<> get_or_create_module(const char* name);

/// Runs `code` in the module `name` (created when missing; an existing one
/// is reused and its dictionary updated).  Returns the module.  May run
/// user code.
Ref<> run_module_code(const char* name, Object* code);
/// The module named `name`, importing it when it is not loaded yet.  Used
/// by __import__.  May run user code.
Ref<> import_by_name(const char* name);
/// Runs the module's code again in the same module object.  Used by
/// reload().  May run user code.
Ref<> reload_by_module(Object* module);

/// A growing buffer for file names (NUL-terminated text).
class PathBuffer {
 public:
  PathBuffer() = default;
  ~PathBuffer();
  PathBuffer(const PathBuffer&) = delete;
  PathBuffer& operator=(const PathBuffer&) = delete;
  /// Replaces the contents; -1 with MemoryError when it cannot grow.
  int assign(const char* s, size_t n);
  int append(const char* s, size_t n);
  int append(const char* s);
  /// Cuts the text to `n` bytes.
  void truncate(size_t n);
  const char* c_str() const { return data_ ? data_ : ""; }
  /// Writable text (for mkstemp); null while nothing has been stored.
  char* data() { return data_; }
  size_t size() const { return len_; }

 private:
  int reserve(size_t n);
  char* data_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
};

/// Searches the path list (`path` or sys.path when null) for the module.
/// Returns the suffix-table row of the file found with *fp the open stream
/// and `buf` holding its name; null with ImportError when nothing is found.
/// Only regular files are considered; entries whose length plus the name's
/// length plus 14 reaches 257 are skipped.
const SuffixEntry* search_module(const char* name, Object* path, PathBuffer* buf, FILE** fp);
/// Finds the module along sys.path and loads it.
Ref<> load_by_search(const char* name);
/// 1 started, 0 no such entry, -1 error set.
int start_builtin_module(const char* name);
int start_frozen_module(const char* name);
/// The code object of a frozen module, read anew on each call.
Ref<> frozen_code_object(const char* name);
/// The file's modification time, or -1 when it cannot be examined.
int32_t file_mtime(const char* path);

/// The compiled-file name for a source path (the path with "c" appended);
/// -1 when it would not fit in 257 bytes (no error set) or memory ran out.
int compiled_path_for(const char* source_path, PathBuffer* buf);
/// The compiled file, open and positioned at its code object, when its
/// magic number and time word match; else null (no exception).
FILE* open_valid_compiled(const char* path, int32_t mtime, const char* compiled_path);
/// Reads the code object of a compiled file; ImportError "Non-code object
/// in .qmc file" for any other value.
Ref<> read_code_from_compiled(FILE* fp);
/// Loads a compiled file found on its own (the stream is at its start).
Ref<> load_compiled_stream(const char* name, const char* compiled_path, FILE* fp);
/// Parses and compiles a source stream.
Ref<> compile_source_stream(const char* path, FILE* fp);
/// Writes the compiled file for `code`; failures are only reported under -v.
void write_compiled_file(Object* code, const char* compiled_path, int32_t mtime);
/// Loads a source module, using or refreshing its compiled file.
Ref<> load_source_stream(const char* name, const char* path, FILE* fp);

/// Creates the `imp` module.
void init_imp();

}  // namespace quelm
