// The interpreter's life cycle and the services that run source text.
//
// Start-up reads the environment and the command line, initialises the
// run-time once (module table, __builtin__, sys, sys.path, signals,
// __main__), runs a command, a script, standard input or the interactive
// loop, reports uncaught exceptions with `print_error` and ends through
// `shutdown_and_exit`.  The exec_* / compile_* / parse_* functions run or
// compile source text in given dictionaries for eval, exec, execfile,
// input, compile and import.
//
// Start symbols are the grammar's nonterminal numbers: single_input 256,
// file_input 257, eval_input 258 (frontend/graminit.h).
#pragma once

#include <cstdio>

#include "core/object.h"

namespace quelm {

struct Node;
struct ParseErrorDetail;

// Process-wide settings, zero at start.
/// -d / QUELMDEBUG.  Nothing reads it.
extern int debug_flag;
/// -s / QUELMSUPPRESS: interactive expression values are not echoed.
extern int suppress_flag;
/// -v / QUELMVERBOSE: import tracing, forces the banner.
extern int verbose_flag;

/// Writes "Fatal Quelm error: %s\n" to the process's standard error and
/// aborts.  No exit functions run.  Inside a ModuleInitScope it throws
/// ModuleInitAborted instead.
[[noreturn]] void fatal_error(const char* message);

/// Thrown by fatal_error while a built-in module is being initialised on
/// import, so that a module whose initialisation fails (mostly for want of
/// memory) becomes an exception of the import instead of ending the
/// program.  Only the importer catches it, around the native
/// initialisation function, which runs no Quelm code; it never crosses the
/// instruction loop.
struct ModuleInitAborted {
  const char* message;
};
extern int module_init_depth;
class ModuleInitScope {
 public:
  ModuleInitScope() { ++module_init_depth; }
  ~ModuleInitScope() { --module_init_depth; }
  ModuleInitScope(const ModuleInitScope&) = delete;
  ModuleInitScope& operator=(const ModuleInitScope&) = delete;
};

/// The entry proper: scans options and environment, runs the program and
/// exits.  main() calls it on a thread with a large stack.
[[noreturn]] void quelm_main(int argc, char** argv);

/// Texts used by the banner and by sys.
const char* version_string();
const char* copyright_text();
const char* platform_name();
/// QUELMPATH (when set and non-empty), ':' and the default path.  The
/// buffer is owned here and replaced on each call.
const char* default_module_path();

/// Initialises the run-time on the first call; later calls do nothing.
void interpreter_initialise();
/// Makes sure "__main__" exists and has "__builtins__".
void setup_main_module();

/// Runs the exit functions, tears down the module table, clears the error
/// indicator, flushes standard output and exits with `status`.
[[noreturn]] void shutdown_and_exit(int status);
/// sys.exitfunc, a pending soft line end, then the native exit functions
/// (most recently registered first).  May run user code.
void run_exit_functions();
/// Registers a native exit function; 0, or -1 when 32 are registered.
int add_exit_function(void (*fn)());

// Running the main program in __main__.  Each reports errors with
// print_error and returns 0 on success, -1 on failure (the interactive loop
// returns 0 at end of input).
int run_main_stream(FILE* fp, const char* filename);
int interactive_loop(FILE* fp, const char* filename);
int interactive_statement(FILE* fp, const char* filename);
int run_main_file(FILE* fp, const char* filename);
int run_main_command(const char* text);

/// Parses `text` with the start symbol and runs it in the dictionaries,
/// file name "<string>".  May run user code.
Ref<> exec_source_text(const char* text, int start_symbol, Object* globals, Object* locals);
/// Parses the stream (no prompts) and runs it.  May run user code.
Ref<> exec_source_stream(FILE* fp, const char* filename, int start_symbol, Object* globals,
                         Object* locals);
/// Parses and compiles; returns the code object.
Ref<> compile_source_text(const char* text, const char* filename, int start_symbol);
/// Parse trees (owned by the caller, freed with node_free), or null with
/// SyntaxError (or KeyboardInterrupt / MemoryError) set.
Node* parse_source_stream(FILE* fp, const char* filename, int start_symbol);
Node* parse_source_text(const char* text, int start_symbol);
/// Compiles the tree (always freed here) and runs the code.  May run user
/// code.
Ref<> exec_parse_tree(Node* tree, const char* filename, Object* globals, Object* locals);
/// Runs a compiled (.qmc) stream; closes the stream.  May run user code.
Ref<> exec_compiled_stream(FILE* fp, const char* filename, Object* globals, Object* locals);
/// Turns a parse failure into the matching exception; releases the
/// detail's text.
void raise_parse_error(ParseErrorDetail* detail);
/// Reports and clears the pending exception on sys.stderr (SystemExit
/// ends the process instead).  May run user code.
void print_error();

/// Makes stdout/stderr of the process unbuffered (-u).
void set_unbuffered_std_streams();

}  // namespace quelm
