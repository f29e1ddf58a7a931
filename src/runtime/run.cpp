// The interpreter's life cycle: option and environment scanning, one-time
// initialisation, running a command, a script, standard input or the
// interactive loop, reporting uncaught exceptions, exit functions and
// shutdown.  Also the services that parse, compile and run source text for
// eval, exec, execfile, input, compile and import.
//
// Everything runs on the interpreter thread (see main.cpp).  The process
// ends only through shutdown_and_exit / exit_process (after the exit
// functions) or fatal_error (abort); both flush every stdio stream first
// and a failed write of standard output turns the status into 1.

#include "runtime/run.h"

#include "modules/signalmodule.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "compiler/code.h"
#include "compiler/compile.h"
#include "core/error.h"
#include "core/memory.h"
#include "core/modsupport.h"
#include "eval/call.h"
#include "eval/ceval.h"
#include "eval/periodic.h"
#include "frontend/graminit.h"
#include "frontend/node.h"
#include "frontend/parse_error.h"
#include "frontend/parser.h"
#include "objects/classobject.h"
#include "objects/dictobject.h"
#include "objects/fileobject.h"
#include "objects/intobject.h"
#include "objects/moduleobject.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"
#include "runtime/builtins.h"
#include "runtime/import.h"
#include "runtime/marshal.h"
#include "runtime/sysmodule.h"
#include "runtime/traceback.h"

namespace quelm {

// Turns a command line into a finished process: quelm_main scans the options, opens the script,
// initialises once and sends the text through parse, compile and run in the dictionary of
// __main__. The parse and exec helpers signal failure with a null result and a pending exception;
// finish_main_run turns that into a printed report and a -1, which quelm_main maps to exit status
// 1. A parse tree belongs to its receiver until exec_parse_tree or compile_source_text frees it.
// SystemExit leaves through print_error, which then does not return. Shutdown runs the exit
// functions while the module table still exists and tears it down afterwards.
int debug_flag = 0;
int suppress_flag = 0;
int verbose_flag = 0;

namespace {

constexpr const char* LANGUAGE_VERSION = "1.4";
constexpr const char* BUILD_DATE = "Oct 25 1996";
constexpr const char* DEFAULT_PATH = ".:./lib:./lib/win:./lib/dos_8x3";

int stdout_errno = 0;  // errno of the first failed flush of standard output

/// Flushes the process's standard output, remembering why it failed.
void flush_stdout() {
  // Cleared first so that an old errno is not taken for the reason of this failure. The first
  // reason is kept because a later flush may succeed with nothing left to write, leaving only the
  // stream's error mark.
  errno = 0;
  if (fflush(stdout) != 0 && !stdout_errno) stdout_errno = errno;
}

// Exit on a standard-output failure: a program whose output was lost must
// not report success.
[[noreturn]] void exit_process(int status) {
  errno = 0;
  if (fflush(stdout) != 0 || ferror(stdout)) {
    // Best reason first: this flush, then an earlier flush_stdout failure, then the one
    // std_stream_errno reports. If all are 0 the generic text is printed.
    int e = errno ? errno : stdout_errno ? stdout_errno : std_stream_errno();
    fprintf(stderr, "quelm: error writing standard output: %s\n", e ? strerror(e) : "write error");
    status = 1;
  }
  // _exit does not flush stdio buffers, so every open stream has to be flushed here or its
  // buffered output would be lost.
  fflush(nullptr);
  _exit(status);
}

// ---------------------------------------------------------------------------
// Option scanner.

int option_index = 1;
// Set only when next_option returns a letter that takes an argument. It points into argv and is
// not a copy.
const char* option_argument = nullptr;
int option_messages = 1;
// The unread rest of the current option group. For "-dv" it is "v" after 'd' has been returned,
// and option_index already points past the group.
const char* option_next = "";

// Returns the next option letter, -1 at the end of the options, or '?' for an unknown letter or a
// missing argument. A ':' after a letter in optstring means that it takes an argument. Afterwards
// option_index is the first word not consumed.
int next_option(int argc, char** argv, const char* optstring) {
  if (*option_next == '\0') {
    // A lone "-" stops the scan without being consumed, so quelm_main can still see it and read
    // standard input.
    if (option_index >= argc || argv[option_index][0] != '-' || argv[option_index][1] == '\0')
      return -1;
    // "--" is consumed, so a following word that starts with '-' counts as the script name.
    if (strcmp(argv[option_index], "--") == 0) {
      ++option_index;
      return -1;
    }
    option_next = argv[option_index] + 1;
    ++option_index;
  }
  int c = static_cast<unsigned char>(*option_next++);
  // ':' is only a marker in optstring, so "-:" must not be found there and pass for an option.
  const char* p = c == ':' ? nullptr : strchr(optstring, c);
  if (!p) {
    if (option_messages) fprintf(stderr, "Unknown option: -%c\n", c);
    return '?';
  }
  if (p[1] != ':') return c;
  // Both spellings work: in "-cfoo" the argument is the rest of the word, in "-c foo" it is the
  // next word. Emptying option_next makes the next call start on a fresh word.
  if (*option_next != '\0') {
    option_argument = option_next;
    option_next = "";
  } else {
    if (option_index >= argc) {
      if (option_messages) fprintf(stderr, "Argument expected for the -%c option\n", c);
      return '?';
    }
    option_argument = argv[option_index++];
  }
  return c;
}

[[noreturn]] void usage(const char* progname) {
  fprintf(stderr, "usage: %s [-d] [-i] [-s] [-u ] [-v] [-c cmd | file | -] [arg] ...\n", progname);
  fputs(
      "\nOptions and arguments (and corresponding environment variables):\n"
      "-d     : debug output from parser (also QUELMDEBUG=x)\n"
      "-i     : inspect interactively after running script (also QUELMINSPECT=x)\n"
      "-s     : suppress printing of top level expressions (also QUELMSUPPRESS=x)\n"
      "-u     : unbuffered stdout and stderr (also QUELMUNBUFFERED=x)\n"
      "-v     : verbose (trace import statements) (also QUELMVERBOSE=x)\n"
      "-c cmd : program passed in as string (terminates option list)\n",
      stderr);
  fputs(
      "file   : program read from script file\n"
      "-      : program read from stdin (default; interactive mode if a tty)\n"
      "arg ...: arguments passed to program in sys.argv[1:]\n"
      "\n"
      "Other environment variables:\n"
      "QUELMSTARTUP: file executed on interactive startup (no default)\n"
      "QUELMPATH   : colon-separated list of directories prefixed to the\n"
      "               default module search path.  The result is sys.path.\n",
      stderr);
  exit_process(2);
}

// A variable that is set but empty counts as not set.
bool env_set(const char* name) {
  const char* v = getenv(name);
  return v && *v;
}

// ---------------------------------------------------------------------------
// Exit functions.

void (*exit_functions[32])();
int exit_function_count = 0;

// ---------------------------------------------------------------------------
// Termination signal: the handler only sets flags; the shutdown (exit
// functions, flushing) runs on the interpreter thread at the next check.

int terminate_action() { shutdown_and_exit(1); }

void terminate_signal_handler(int signo) {
  signal(signo, SIG_DFL);  // a second SIGTERM ends the process at once
  request_termination();
}

void install_terminate_handler() {
  struct sigaction old;
  if (sigaction(SIGTERM, nullptr, &old) != 0) return;
  // Only the default disposition is replaced: if SIGTERM is ignored or already handled, it stays
  // that way. SA_SIGINFO is tested as well because such a handler is stored in sa_sigaction, not
  // sa_handler.
  if (old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO)) return;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  // Set before the handler is installed, so a signal arriving right after sigaction already finds
  // its action.
  set_termination_action(terminate_action);
  sa.sa_handler = terminate_signal_handler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
}

// ---------------------------------------------------------------------------

Object* main_dict() {
  Ref<> m = get_or_create_module("__main__");
  if (!m) return nullptr;
  return module_dict(m);  // the module table keeps it alive
}

bool ends_with(const char* s, const char* suffix) {
  // The length test keeps s + n - k from pointing before the string when the suffix is longer.
  size_t n = strlen(s), k = strlen(suffix);
  return n >= k && strcmp(s + n - k, suffix) == 0;
}

/// Writes the str of `v` to `f` (sys.stderr or its replacement), clearing
/// write errors.
void write_obj(Object* v, Object* f) {
  if (writeobject(v, f, PRINT_RAW) != 0) error_clear();
}

/// The SyntaxError location lines of print_error.  Returns the message to
/// print in place of the value (borrowed from `value`), or null.
Object* print_syntax_location(Object* value, Object* f) {
  if (!value) return nullptr;
  Object* msg;
  const char* filename;
  const char* text;
  int lineno, offset_arg;
  // The expected shape is the one raise_parse_error builds: (message, (filename, line, offset,
  // text)), where filename and text may be null. A program can raise SyntaxError with any value;
  // one of another shape clears the error and is printed like an ordinary exception value.
  if (!getargs(value, "(O(ziiz))", &msg, &filename, &lineno, &offset_arg, &text)) {
    error_clear();
    return nullptr;
  }
  writestring("  File \"", f);
  writestring(filename ? filename : "<string>", f);
  writestring("\", line ", f);
  char num[32];
  snprintf(num, sizeof num, "%d", lineno);
  writestring(num, f);
  writestring("\n", f);
  if (text) {
    long offset = offset_arg;
    long len = long(strlen(text));
    // An offset on the final newline is moved back by one, or the loop below would skip the whole
    // line. For "  x = )\n" (8 characters) offset 8 becomes 7, and the line is kept because its
    // length 8 exceeds 7.
    if (offset > 0 && offset == len) --offset;
    // For text of several lines, drops each line that ends at or before the offset and makes the
    // offset relative to the line that remains.
    for (;;) {
      const char* nl = strchr(text, '\n');
      if (!nl || nl - text + 1 > offset) break;
      offset -= long(nl - text + 1);
      text = nl + 1;
    }
    // Indentation is not printed, so the caret moves left with it: "  x = )\n" with offset 7
    // becomes "x = )" with offset 5, which gives four blanks and a caret under the ')'.
    while (*text == ' ' || *text == '\t') {
      ++text;
      --offset;
    }
    writestring("    ", f);
    writestring(text, f);
    size_t n = strlen(text);
    if (n == 0 || text[n - 1] != '\n') writestring("\n", f);
    writestring("    ", f);
    // A caret beyond the end of the text marks its end (an offset made up
    // by a program must not produce megabytes of blanks).
    if (offset > long(n) + 1) offset = long(n) + 1;
    // The offset counts from 1. At 1 or below no blank is written and the caret stands under the
    // first character.
    for (long i = 1; i < offset; ++i) writestring(" ", f);
    writestring("^\n", f);
  }
  return msg;
}

}  // namespace

// ---------------------------------------------------------------------------
// Texts.

const char* version_string() {
  // Built on the first call and kept for the life of the process; a first byte of zero means not
  // built yet. Callers share this buffer and must not free it.
  static char buf[128];
  if (!buf[0]) {
#if defined(__clang__)
    const char* tag = "[Clang " __clang_version__ "]";
#elif defined(__GNUC__)
    const char* tag = "[GCC " __VERSION__ "]";
#else
    const char* tag = "[C++]";
#endif
    snprintf(buf, sizeof buf, "%s (%s) %s", LANGUAGE_VERSION, BUILD_DATE, tag);
  }
  return buf;
}

const char* copyright_text() {
  return "Copyright 1991-1996 The Quelm authors. All rights reserved.";
}

const char* platform_name() { return "dos"; }

// The result stays valid only until the next call, which frees it. QUELMPATH is read anew each
// time and goes in front of the default path.
const char* default_module_path() {
  static char* buf = nullptr;
  const char* env = getenv("QUELMPATH");
  if (!env) env = "";
  // Room for the variable, a colon, the default path and the final zero: "/a" and the 31-character
  // default need 2 + 1 + 31 + 1 = 35 bytes. Without the variable one byte stays unused.
  size_t n = strlen(env) + 1 + strlen(DEFAULT_PATH) + 1;
  char* p = static_cast<char*>(mem_alloc(n));
  if (!p) fatal_error("not enough memory to copy module search path");
  if (*env)
    snprintf(p, n, "%s:%s", env, DEFAULT_PATH);
  else
    snprintf(p, n, "%s", DEFAULT_PATH);
  mem_free(buf);
  buf = p;
  return buf;
}

// ---------------------------------------------------------------------------
// Fatal errors and shutdown.

int module_init_depth = 0;

void fatal_error(const char* message) {
  if (module_init_depth > 0) throw ModuleInitAborted{message};
  fflush(stdout);
  fprintf(stderr, "Fatal Quelm error: %s\n", message);
  fflush(stderr);
  abort();
}

// Returns -1 once all 32 slots of exit_functions are taken; the bound must match the size of that
// array. Functions run in reverse order of registration.
int add_exit_function(void (*fn)()) {
  if (exit_function_count >= 32) return -1;
  exit_functions[exit_function_count++] = fn;
  return 0;
}

void run_exit_functions() {
  if (Object* f = sys_get("exitfunc")) {
    // A reference of our own keeps the function alive once sys no longer holds it. It is cleared
    // in sys before the call because exitfunc may raise SystemExit: print_error then enters
    // shutdown_and_exit again, and the function must not run a second time.
    Ref<> func = newref(f);
    sys_set("exitfunc", nullptr);
    Ref<> r = call_object(func, nullptr);
    if (!r) {
      flush_stdout();
      fputs("Error in sys.exitfunc:\n", stderr);
      print_error();
    }
  }
  finish_soft_line();
  error_clear();
  while (exit_function_count > 0) {
    // The count drops before the call, so a function that itself starts the shutdown is not called
    // again and the remaining ones still run.
    void (*fn)() = exit_functions[--exit_function_count];
    fn();
  }
}

// The order matters: exit functions may still need the modules, teardown may run code that leaves
// an error or more output, and exit_process flushes last.
void shutdown_and_exit(int status) {
  run_exit_functions();
  module_table_teardown();
  error_clear();
  exit_process(status);
}

void set_unbuffered_std_streams() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
}

// ---------------------------------------------------------------------------
// Initialisation.

void interpreter_initialise() {
  static bool done = false;
  if (done) return;
  // Marked done before the work starts, so a nested or later call returns at once.
  done = true;
  if (!module_table()) initimport();  // a test harness may have made it already
  // The steps build on each other: the module table must exist before modules are added, sys
  // before its path is set, and the builtins before setup_main_module stores them in __main__.
  init_builtins();
  sys_init();
  sys_set_path(default_module_path());
  install_terminate_handler();
  init_signal();  // routes the keyboard interrupt
  setup_main_module();
}

void setup_main_module() {
  Ref<> m = get_or_create_module("__main__");
  if (!m) fatal_error("can't create __main__ module");
  Object* d = module_dict(m);
  if (!d) fatal_error("can't create __main__ module");
  // An existing __builtins__ entry is kept, so calling this again does not undo a replacement.
  if (dict_get_text(d, "__builtins__") == nullptr) {
    if (dict_set_text(d, "__builtins__", current_builtins()) != 0)
      fatal_error("can't add __builtins__ to __main__");
  }
}

// ---------------------------------------------------------------------------
// Parsing and running source.

void raise_parse_error(ParseErrorDetail* detail) {
  // Built before the text is freed because it reads the text. If it fails, the cases that need the
  // location return with the exception from mkvalue still pending; interruption and lack of memory
  // set their own.
  Ref<> where = mkvalue("(ziiz)", detail->filename, detail->lineno, detail->offset, detail->text);
  mem_free(detail->text);
  detail->text = nullptr;
  const char* msg;
  switch (detail->error) {
    case PARSE_EOF:
      msg = "unexpected EOF while parsing";
      break;
    case PARSE_INTERRUPTED:
      error_set_type(KeyboardInterrupt);
      return;
    case PARSE_BAD_TOKEN:
      msg = "invalid token";
      break;
    case PARSE_SYNTAX_ERROR:
      msg = "invalid syntax";
      break;
    case PARSE_NO_MEMORY:
      error_no_memory();
      return;
    default:
      fprintf(stderr, "error=%d\n", detail->error);
      msg = "unknown parsing error";
      break;
  }
  if (!where) return;
  Ref<> v = mkvalue("(sO)", msg, where.get());
  if (v) error_set_value(SyntaxError, v);
}

// Null means that the exception is already set. Otherwise the caller owns the tree and must free
// it or hand it to exec_parse_tree. The stream stays open.
Node* parse_source_stream(FILE* fp, const char* filename, int start_symbol) {
  ParseErrorDetail detail{};
  Node* n = parse_stream_to_tree(fp, filename, start_symbol, nullptr, nullptr, &detail);
  if (!n) raise_parse_error(&detail);
  return n;
}

Node* parse_source_text(const char* text, int start_symbol) {
  ParseErrorDetail detail{};
  Node* n = parse_text_to_tree(text, strlen(text), start_symbol, &detail);
  if (!n) raise_parse_error(&detail);
  return n;
}

// Takes ownership of the tree and frees it whether or not compiling succeeds, so callers must not
// touch it afterwards. The code object no longer needs it when run_code starts.
Ref<> exec_parse_tree(Node* tree, const char* filename, Object* globals, Object* locals) {
  Ref<> code = compile_tree(tree, filename);
  node_free(tree);
  if (!code) return nullptr;
  return run_code(code, globals, locals);
}

Ref<> exec_source_text(const char* text, int start_symbol, Object* globals, Object* locals) {
  Node* n = parse_source_text(text, start_symbol);
  if (!n) return nullptr;
  return exec_parse_tree(n, "<string>", globals, locals);
}

Ref<> exec_source_stream(FILE* fp, const char* filename, int start_symbol, Object* globals,
                         Object* locals) {
  Node* n = parse_source_stream(fp, filename, start_symbol);
  if (!n) return nullptr;
  return exec_parse_tree(n, filename, globals, locals);
}

Ref<> compile_source_text(const char* text, const char* filename, int start_symbol) {
  Node* n = parse_source_text(text, start_symbol);
  if (!n) return nullptr;
  Ref<> code = compile_tree(n, filename);
  node_free(n);
  return code;
}

namespace {
bool read_le32(FILE* fp, uint32_t* out) {
  // Unsigned bytes keep values from 0x80 up from being sign-extended: 01 02 00 00 gives 0x0201 =
  // 513. On a short read *out is left unchanged.
  unsigned char b[4];
  if (fread(b, 1, 4, fp) != 4) return false;
  *out = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return true;
}
}  // namespace

// Takes over the stream and closes it on every path, before the code runs, so the caller must not
// close it. A file too short to hold the magic number gets the same error as one with a wrong
// number.
Ref<> exec_compiled_stream(FILE* fp, const char* filename, Object* globals, Object* locals) {
  uint32_t magic = 0, mtime = 0;
  if (!read_le32(fp, &magic) || magic != COMPILED_FILE_MAGIC) {
    fclose(fp);
    error_set_text(RuntimeError, "Bad magic number in .qmc file");
    return nullptr;
  }
  // Read only to move past the time field. If the file ends here, the object reader finds the end
  // and reports it.
  read_le32(fp, &mtime);
  Ref<> v = rd_object_nullable(fp);  // a bare null object is "not code"
  fclose(fp);
  // A null result has two meanings: with an exception pending the reader failed and its exception
  // is kept; without one the file held the null object, which is reported below as a bad code
  // object.
  if (!v && error_current()) return nullptr;
  if (!v || !is_code(v)) {
    error_set_text(RuntimeError, "Bad code object in .qmc file");
    return nullptr;
  }
  return run_code(v, globals, locals);
}

// ---------------------------------------------------------------------------
// Error reports.

void print_error() {
  Ref<> type, value, tb;
  error_take(&type, &value, &tb);
  // Ends an unfinished line and flushes standard output first, so that earlier output comes before
  // the report when both go to the same place. An error from doing so is dropped, as the exception
  // to report has already been taken.
  finish_soft_line();
  error_clear();
  flush_stdout();
  if (!type) fatal_error("print_error called but no exception");

  if (type.get() == SystemExit) {
    int status;
    if (!value || value.get() == None) {
      status = 0;
    } else if (is_int(value)) {
      // Examples: 3 gives 3, -1 gives 255, and 512 has a zero low byte and so gives 1.
      int32_t v = int_value(value);
      // The process keeps only the low byte; a status such as 256 must
      // not read as success.
      status = (v & 0xff) == 0 && v != 0 ? 1 : int(v & 0xff);
    } else {
      if (print_object(value, stderr, PRINT_RAW) != 0) error_clear();
      fputs("\n", stderr);
      status = 1;
    }
    // shutdown_and_exit does not return, so the destructors of these references would not run.
    // They are released by hand while the modules still exist.
    type = nullptr;
    value = nullptr;
    tb = nullptr;
    shutdown_and_exit(status);
  }

  // Kept for inspection after the report. A failure to store them is cleared so that it cannot
  // disturb the printing.
  sys_set("last_type", type);
  sys_set("last_value", value);
  sys_set("last_traceback", tb);
  error_clear();

  Object* f = sys_get("stderr");
  if (!f) {
    fputs("lost sys.stderr\n", stderr);
    return;
  }
  Ref<> hold = newref(f);  // a write method may replace sys.stderr
  if (traceback_print(tb, f) != 0) error_clear();

  Object* shown = value.get();
  if (type.get() == SyntaxError) {
    if (Object* msg = print_syntax_location(value, f)) shown = msg;
  }
  // The message is borrowed from the exception value. Writing can call a program's own write
  // method, so the object is held until the report is complete.
  Ref<> keep_shown = shown ? newref(shown) : nullptr;

  if (is_class(type)) {
    Object* name = static_cast<ClassObject*>(type.get())->name;
    if (name)
      write_obj(name, f);
    else
      writestring("<unknown>", f);
  } else {
    write_obj(type, f);
  }
  if (shown && shown != None) {
    writestring(": ", f);
    write_obj(shown, f);
  }
  writestring("\n", f);
  error_clear();
  // A replacement for sys.stderr may have no stdio stream behind it, and then there is nothing to
  // flush.
  if (FILE* fp = file_stream(f)) fflush(fp);
}

// ---------------------------------------------------------------------------
// Running the main program.

namespace {

/// The end of running code in __main__: reports a failure, or drops the
/// result and ends a pending soft line.  0 or -1.
int finish_main_run(Ref<> result) {
  if (!result) {
    print_error();
    return -1;
  }
  // Dropped before the soft line is ended, so that output from destroying the result is still
  // followed by a line end.
  result = nullptr;
  finish_soft_line();
  return 0;
}

}  // namespace

// Returns 0, or -1 after a failure. fp remains the caller's to close, even for a .qmc file, where
// it is not read.
int run_main_file(FILE* fp, const char* filename) {
  Object* d = main_dict();
  if (!d) return -1;
  Ref<> result;
  if (ends_with(filename, ".qmc")) {
    // Opened again by name in binary mode because the caller's stream is a text one.
    // exec_compiled_stream closes this second stream.
    FILE* bin = fopen(filename, "rb");
    if (!bin) {
      fputs("quelm: Can't reopen .qmc file\n", stderr);
      return -1;
    }
    result = exec_compiled_stream(bin, filename, d, d);
  } else {
    Node* n = parse_source_stream(fp, filename, file_input);
    // After a failed parse the result stays null with the exception pending, and finish_main_run
    // reports it.
    if (n) result = exec_parse_tree(n, filename, d, d);
  }
  return finish_main_run(std::move(result));
}

int run_main_command(const char* text) {
  Object* d = main_dict();
  if (!d) return -1;
  return finish_main_run(exec_source_text(text, file_input, d, d));
}

// Runs one statement and returns PARSE_EOF at the end of input, 0 on success, or another code
// after an error that has already been printed. Only PARSE_EOF ends interactive_loop.
int interactive_statement(FILE* fp, const char* filename) {
  Object* p1 = sys_get("ps1");
  Object* p2 = sys_get("ps2");
  // The parser is given pointers into these strings, so both are held until it returns. A prompt
  // that is missing or not a string becomes an empty one.
  Ref<> ps1 = p1 && is_string(p1) ? newref(p1) : nullptr;
  Ref<> ps2 = p2 && is_string(p2) ? newref(p2) : nullptr;
  ParseErrorDetail detail{};
  Node* n = parse_stream_to_tree(fp, filename, single_input, ps1 ? str_chars(ps1) : "",
                                 ps2 ? str_chars(ps2) : "", &detail);
  ps1 = nullptr;
  ps2 = nullptr;
  if (!n) {
    if (detail.error == PARSE_EOF) {
      // This path skips raise_parse_error, which would otherwise free the text.
      mem_free(detail.text);
      return PARSE_EOF;
    }
    raise_parse_error(&detail);
    print_error();
    return detail.error;
  }
  Object* d = main_dict();
  if (!d) {
    node_free(n);
    print_error();
    return -1;
  }
  return finish_main_run(exec_parse_tree(n, filename, d, d));
}

int interactive_loop(FILE* fp, const char* filename) {
  // Defaults are set only when absent, so prompts chosen by the QUELMSTARTUP file, which runs
  // earlier, are kept.
  if (!sys_get("ps1")) {
    Ref<> s = make_string_from_text(">>> ");
    if (s) sys_set("ps1", s);
  }
  if (!sys_get("ps2")) {
    Ref<> s = make_string_from_text("... ");
    if (s) sys_set("ps2", s);
  }
  error_clear();
  // All the work is in the condition. A failed statement has printed its error by then, and the
  // session goes on.
  while (interactive_statement(fp, filename) != PARSE_EOF) {
  }
  return 0;
}

int run_main_stream(FILE* fp, const char* filename) {
  if (!filename) filename = "???";
  if (isatty(fileno(fp))) return interactive_loop(fp, filename);
  return run_main_file(fp, filename);
}

// ---------------------------------------------------------------------------
// The program.

void quelm_main(int argc, char** argv) {
  int inspect = 0, unbuffered = 0;
  if (env_set("QUELMDEBUG")) debug_flag = 1;
  if (env_set("QUELMSUPPRESS")) suppress_flag = 1;
  if (env_set("QUELMVERBOSE")) verbose_flag = 1;
  if (env_set("QUELMINSPECT")) inspect = 1;
  if (env_set("QUELMUNBUFFERED")) unbuffered = 1;

  char* command = nullptr;
  int c;
  while ((c = next_option(argc, argv, "c:disuv")) != -1) {
    if (c == 'c') {
      // The text is copied with a newline added, so that its last line is complete. "print 1" has
      // 7 characters and takes 9 bytes with the newline and the final zero.
      size_t n = strlen(option_argument);
      command = static_cast<char*>(mem_alloc(n + 2));
      if (!command) fatal_error("not enough memory to copy -c argument");
      memcpy(command, option_argument, n);
      command[n] = '\n';
      command[n + 1] = '\0';
      // -c ends the option list: later words belong to the program even if they start with '-'.
      break;
    }
    switch (c) {
      case 'd':
        ++debug_flag;
        break;
      case 'i':
        ++inspect;
        break;
      case 's':
        ++suppress_flag;
        break;
      case 'u':
        ++unbuffered;
        break;
      case 'v':
        ++verbose_flag;
        break;
      default:
        usage(argv[0]);
    }
  }

  // Done before the banner, as setvbuf has to come before other use of a stream.
  if (unbuffered) set_unbuffered_std_streams();

  const char* filename = nullptr;
  // option_index is not advanced, so the script name becomes sys.argv[0].
  if (!command && option_index < argc && strcmp(argv[option_index], "-") != 0)
    filename = argv[option_index];

  bool stdin_tty = isatty(fileno(stdin));
  if (verbose_flag || (!command && !filename && stdin_tty))
    fprintf(stderr, "Quelm %s\n%s\n", version_string(), copyright_text());

  FILE* fp = stdin;
  if (filename) {
    fp = fopen_not_directory(filename, "r");
    if (!fp) {
      fprintf(stderr, "%s: can't open file '%s'\n", argv[0], filename);
      // Nothing is initialised yet and no exit function has to run, so the process ends without
      // the full shutdown.
      exit_process(2);
    }
  }

  interpreter_initialise();

  if (command) {
    // Steps back onto the last word consumed and overwrites it to serve as sys.argv[0]. For "quelm
    // -c x a b" the index goes from 3 to 2 and sys.argv becomes ["-c", "a", "b"]. The command was
    // copied above, so losing that word does no harm.
    --option_index;
    argv[option_index] = const_cast<char*>("-c");
  }
  sys_set_argv(argc - option_index, argv + option_index);
  mem_arm_failure_from_env();  // test switch QUELM_FAIL_ALLOC

  int status;
  if (command) {
    status = run_main_command(command) != 0;
    mem_free(command);
  } else {
    // The startup file runs only for an interactive session without a script. A file that cannot
    // be opened is skipped silently, and an error in it is printed without stopping the session.
    if (!filename && stdin_tty) {
      const char* startup = getenv("QUELMSTARTUP");
      if (startup && *startup) {
        if (FILE* s = fopen(startup, "r")) {
          run_main_file(s, startup);
          error_clear();
          fclose(s);
        }
      }
    }
    status = run_main_stream(fp, filename ? filename : "<stdin>") != 0;
    if (filename) fclose(fp);
  }

  // Needs a terminal on standard input, so run_main_stream enters the interactive loop. The status
  // of that session replaces the status of the script or command.
  if (inspect && stdin_tty && (filename || command))
    status = run_main_stream(stdin, "<stdin>") != 0;

  shutdown_and_exit(status);
}

}  // namespace quelm
