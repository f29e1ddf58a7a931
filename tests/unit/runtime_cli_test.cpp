// Command-line behaviour that script tests cannot see: the usage text (it
// names argv[0]), "can't open file", running standard input without any
// argument, and a failing standard output.  Each case runs the program's
// entry in a child process with its standard streams redirected to files.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "objects/fileobject.h"
#include "runtime/run.h"

namespace {

/// QUELMPATH for the next child (null: unset).
const char* child_quelmpath = nullptr;
/// One more environment setting for the next child ("NAME=value" or null).
const char* child_env = nullptr;
/// Run in the child just before the program's entry (null: nothing).
void (*child_setup)() = nullptr;

struct Outcome {
  // -1 marks a case where no child was run, for instance when the scratch directory could not be
  // made; an exit status cannot take this value.
  int status = -1;
  std::string out, err;
};

/// A fresh directory /tmp/<stem>XXXXXX, removed with its contents when the
/// object goes.  `path` is empty when it could not be made.
struct ScratchDir {
  explicit ScratchDir(const char* stem) {
    std::string name = std::string("/tmp/") + stem + "XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs writable storage. The path is kept
    // only on success.
    if (mkdtemp(name.data())) path = name;
  }
  ~ScratchDir() {
    // Without this check a failed construction would go on to run the removal command with no
    // directory name.
    if (path.empty()) return;
    std::string cleanup = "rm -rf " + path;
    (void)!system(cleanup.c_str());
  }
  // A copy would remove the directory while the first object still uses it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  /// Writes `text` to the file `name` inside the directory; returns its path.
  std::string write(const std::string& name, const std::string& text) const {
    std::string file = path + "/" + name;
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned. Binary mode keeps the bytes as given.
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

  std::string path;
};

/// Runs the program's entry with `args` as its argument vector (in the
/// child process; it ends the process).
[[noreturn]] void enter_main(std::vector<std::string> args) {
  // The pointers refer to the strings in args, which is held by value here and stays alive because
  // the entry does not return. The closing null is not counted in the size that is passed.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  quelm::quelm_main(int(args.size()), argv.data());
}

/// Waits for the child: its exit status, or 128 + the signal that ended it.
int wait_status(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  // Adding 128 keeps a death by signal apart from the small exit statuses used here: SIGTERM,
  // signal 15, would read as 143.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A file that does not exist reads as an empty string. run relies on this when standard error is
// merged or standard output goes elsewhere, since the usual file is then not created.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

/// Runs quelm_main(args) with `input` on standard input.  `out_path`
/// overrides the file standard output goes to (e.g. /dev/full).
Outcome run(std::vector<std::string> args, const std::string& input = "",
            const char* out_path = nullptr, bool merge = false) {
  ScratchDir dir("quelm_cli_");
  if (dir.path.empty()) return {};
  std::string in = dir.write("in", input), out = dir.path + "/out", err = dir.path + "/err";
  // Text still waiting in this process's buffers would be copied by the fork and could be written
  // twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int fi = open(in.c_str(), O_RDONLY);
    int fo = open(out_path ? out_path : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // When merged, both descriptors share one open file and so one position. Writes then land in
    // the order they are made instead of overwriting each other.
    int fe = merge ? fo : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fi, 0);
    dup2(fo, 1);
    dup2(fe, 2);
    // The environment is changed after the fork, so these settings stay in the child and do not
    // reach later tests.
    if (child_quelmpath)
      setenv("QUELMPATH", child_quelmpath, 1);
    else
      unsetenv("QUELMPATH");
    // Values from the surrounding environment would change the results. They are removed before
    // child_env is applied, because a test may set QUELMVERBOSE through it.
    unsetenv("QUELMINSPECT");
    unsetenv("QUELMVERBOSE");
    // putenv keeps the pointer rather than a copy, so child_env has to name lasting text such as a
    // literal.
    if (child_env) putenv(const_cast<char*>(child_env));
    // The hook runs after the redirection, so whatever it prints lands in the captured output.
    if (child_setup) child_setup();
    enter_main(std::move(args));
  }
  Outcome o;
  // The files are read after the child has ended, when everything it wrote is in them. The
  // directory goes when dir leaves scope, after the texts have been copied.
  o.status = wait_status(pid);
  o.out = slurp(out);
  o.err = slurp(err);
  return o;
}

// This is compared byte for byte with the program's output, so spacing and line ends count.
const char* const USAGE_TAIL =
    "\nOptions and arguments (and corresponding environment variables):\n"
    "-d     : debug output from parser (also QUELMDEBUG=x)\n"
    "-i     : inspect interactively after running script (also QUELMINSPECT=x)\n"
    "-s     : suppress printing of top level expressions (also QUELMSUPPRESS=x)\n"
    "-u     : unbuffered stdout and stderr (also QUELMUNBUFFERED=x)\n"
    "-v     : verbose (trace import statements) (also QUELMVERBOSE=x)\n"
    "-c cmd : program passed in as string (terminates option list)\n"
    "file   : program read from script file\n"
    "-      : program read from stdin (default; interactive mode if a tty)\n"
    "arg ...: arguments passed to program in sys.argv[1:]\n"
    "\n"
    "Other environment variables:\n"
    "QUELMSTARTUP: file executed on interactive startup (no default)\n"
    "QUELMPATH   : colon-separated list of directories prefixed to the\n"
    "               default module search path.  The result is sys.path.\n";

// The first line repeats argv[0] exactly as given, which is why the tests pass different program
// names.
std::string usage_for(const std::string& prog) {
  return "usage: " + prog + " [-d] [-i] [-s] [-u ] [-v] [-c cmd | file | -] [arg] ...\n" +
         USAGE_TAIL;
}

TEST(RuntimeCli, UnknownOptionPrintsUsage) {
  Outcome o = run({"quelm", "-x"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Unknown option: -x\n" + usage_for("quelm"));
}

// In the group "-sz" the s is accepted and z alone is reported, not the whole argument.
TEST(RuntimeCli, UnknownOptionInGroup) {
  Outcome o = run({"./qm", "-sz", "file"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "Unknown option: -z\n" + usage_for("./qm"));
}

TEST(RuntimeCli, MissingCommandArgument) {
  Outcome o = run({"quelm", "-c"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "Argument expected for the -c option\n" + usage_for("quelm"));
}

TEST(RuntimeCli, CantOpenFile) {
  Outcome o = run({"quelm", "/no/such/file.qm", "a"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "quelm: can't open file '/no/such/file.qm'\n");
}

// On Linux a directory can be opened for reading, so a failed open is not enough to catch this
// case; the program has to reject it and give the same message as for a missing file.
TEST(RuntimeCli, DirectoryIsNotAScript) {
  Outcome o = run({"quelm", "/tmp"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "quelm: can't open file '/tmp'\n");
}

// Without a script, sys.argv still has one item, an empty string, so programs can read
// sys.argv[0].
TEST(RuntimeCli, StandardInputWithoutArguments) {
  Outcome o = run({"quelm"}, "import sys\nprint sys.argv\nprint 6*7\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "['']\n42\n");
  EXPECT_EQ(o.err, "");
}

// -c ends the option list: "-x" and even "--" after the command go to the program instead of being
// parsed.
TEST(RuntimeCli, CommandArguments) {
  Outcome o = run({"quelm", "-c", "import sys; print sys.argv", "-x", "--", "y"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "['-c', '-x', '--', 'y']\n");
}

// The command may follow -c in the same argument, in which case the next argument already belongs
// to the program.
TEST(RuntimeCli, AttachedCommand) {
  Outcome o = run({"quelm", "-cimport sys; print sys.argv[1:]", "a"});
  EXPECT_EQ(o.out, "['a']\n");
}

// After "--", a name that begins with a dash is taken as a file.
TEST(RuntimeCli, DashDashEndsOptions) {
  Outcome o = run({"quelm", "--", "-weird-name.qm"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "quelm: can't open file '-weird-name.qm'\n");
}

TEST(RuntimeCli, VerboseBanner) {
  Outcome o = run({"quelm", "-v", "-c", "pass"});
  EXPECT_EQ(o.status, 0);
  std::string expect =
      std::string("Quelm ") + quelm::version_string() + "\n" + quelm::copyright_text() + "\n";
  // Import traces may follow the banner, so only the beginning of the text is compared.
  EXPECT_EQ(o.err.substr(0, expect.size()), expect);
}

TEST(RuntimeCli, VerboseFromEnvironment) {
  child_env = "QUELMVERBOSE=1";
  Outcome o = run({"quelm", "-c", "print 'x'"});
  // The setting is global and would apply to each later child, so it is reset straight after the
  // run.
  child_env = nullptr;
  std::string expect =
      std::string("Quelm ") + quelm::version_string() + "\n" + quelm::copyright_text() + "\n";
  EXPECT_EQ(o.err.substr(0, expect.size()), expect);
  EXPECT_EQ(o.out, "x\n");
  Outcome quiet = run({"quelm", "-c", "print 'x'"});
  EXPECT_EQ(quiet.err, "");  // no banner without -v when standard input is not a terminal
}

TEST(RuntimeCli, VersionTexts) {
  // Seventeen characters cover the version number and the parenthesised date, leaving out whatever
  // follows. The value of sys.maxint is the largest signed 32-bit integer.
  Outcome o = run({"quelm", "-c",
                   "import sys; print sys.version[:17], sys.platform, sys.maxint, "
                   "repr(sys.prefix), repr(sys.exec_prefix)"});
  EXPECT_EQ(o.out, "1.4 (Oct 25 1996) dos 2147483647 '' ''\n");
}

TEST(RuntimeCli, DefaultModulePath) {
  Outcome o = run({"quelm", "-c", "import sys; print sys.path"});
  EXPECT_EQ(o.out, "['', '.', './lib', './lib/win', './lib/dos_8x3']\n");
}

TEST(RuntimeCli, ModulePathFromEnvironment) {
  // The empty part between the two colons becomes an empty entry in sys.path, and the listed
  // directories come before the default ones.
  child_quelmpath = "/a::/b";
  Outcome o = run({"quelm", "-c", "import sys; print sys.path"});
  // An empty text sets the variable to nothing, while null removes it. The result expected below
  // is the default path, the same as with the variable unset.
  child_quelmpath = "";
  Outcome empty = run({"quelm", "-c", "import sys; print sys.path"});
  child_quelmpath = nullptr;
  EXPECT_EQ(o.out, "['', '/a', '', '/b', '.', './lib', './lib/win', './lib/dos_8x3']\n");
  EXPECT_EQ(empty.out, "['', '.', './lib', './lib/win', './lib/dos_8x3']\n");
}

TEST(RuntimeCli, ScriptDirectoryLeadsPath) {
  ScratchDir dir("quelm_dir_");
  ASSERT_FALSE(dir.path.empty());
  // The slice [:-5] cuts "/s.qm" off the script's path, leaving the directory that must lead
  // sys.path. The program prints 1 when they match.
  std::string script =
      dir.write("s.qm", "import sys\nprint sys.path[0] == sys.argv[0][:-5], sys.argv[1:]\n");
  Outcome o = run({"quelm", script, "x", "-y"});
  EXPECT_EQ(o.out, "1 ['x', '-y']\n");
}

// /dev/full can be opened, but writes to it fail. The printed text sits in a buffer, so the
// failure shows up at the flush, which the program must check before it ends.
TEST(RuntimeCli, FullDiskIsAnError) {
  Outcome o = run({"quelm", "-c", "print 'hello'"}, "", "/dev/full");
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("error writing standard output"), std::string::npos) << o.err;
}

// The program asks for status 0, but lost output overrides that with 1.
TEST(RuntimeCli, FullDiskAfterSystemExit) {
  Outcome o = run({"quelm", "-c", "import sys\nprint 'x'\nsys.exit(0)"}, "", "/dev/full");
  EXPECT_EQ(o.status, 1);
}

// Text printed before the close must still arrive, and the error is reported through standard
// error, which stays open.
TEST(RuntimeCli, ClosedStdoutStillReportsErrors) {
  Outcome o = run({"quelm", "-c", "import sys\nprint 'kept'\nsys.stdout.close()\nprint 'x'"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "kept\n");
  EXPECT_EQ(o.err,
            "Traceback (innermost last):\n"
            "  File \"<string>\", line 4, in ?\n"
            "ValueError: I/O operation on closed file\n");
}

// With sys.stderr deleted there is no object to print the traceback to. The short message still
// arrives, so it goes straight to the process's own error stream.
TEST(RuntimeCli, ClosedStderrThenLost) {
  Outcome o = run({"quelm", "-c", "import sys\nsys.stderr.close()\ndel sys.stderr\n1/0"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "lost sys.stderr\n");
}

TEST(RuntimeCli, EnvironmentFlags) {
  setenv("QUELMINSPECT", "", 1);  // empty counts as unset
  Outcome o = run({"quelm", "-c", "print 1"});
  EXPECT_EQ(o.out, "1\n");
  unsetenv("QUELMINSPECT");
}


// ---------------------------------------------------------------------------
// Exit statuses of SystemExit and what is printed for its value.

struct ExitCase {
  const char* code;
  // This is the status as the parent sees it, between 0 and 255.
  int status;
  const char* err;
};

// A plain integer becomes the status and prints nothing, and None counts as 0. Other values are
// printed to standard error with status 1: strings without quotes, and a long such as 2L is not
// treated as an integer. Just the low eight bits reach the parent, so -1 arrives as 255.
TEST(RuntimeCli, SystemExitValues) {
  const ExitCase cases[] = {
      {"raise SystemExit", 0, ""},
      {"raise SystemExit, None", 0, ""},
      {"raise SystemExit, 3", 3, ""},
      {"raise SystemExit, 0", 0, ""},
      {"raise SystemExit, 'bye now'", 1, "bye now\n"},
      {"raise SystemExit, ''", 1, "\n"},
      {"raise SystemExit, (1, 'a')", 1, "(1, 'a')\n"},
      {"raise SystemExit, [1]", 1, "[1]\n"},
      {"raise SystemExit, 2L", 1, "2L\n"},
      {"raise SystemExit, 1.5", 1, "1.5\n"},
      {"raise SystemExit, 256", 1, ""},   // the low byte would read as success
      {"raise SystemExit, 512", 1, ""},
      {"raise SystemExit, 257", 1, ""},
      {"raise SystemExit, -1", 255, ""},
      {"import sys; sys.exit()", 0, ""},
      {"import sys; sys.exit(None)", 0, ""},
      {"import sys; sys.exit(7)", 7, ""},
      {"import sys; sys.exit(())", 1, "()\n"},
      {"import sys; sys.exit('a', 'b')", 1, "('a', 'b')\n"},
      {"import sys; sys.exit(1, 2)", 1, "(1, 2)\n"},
      {"def f():\n    try:\n        raise SystemExit, 5\n    finally:\n        print 'fin'\nf()", 5,
       ""},
  };
  for (const ExitCase& c : cases) {
    Outcome o = run({"quelm", "-c", c.code});
    EXPECT_EQ(o.status, c.status) << c.code;
    EXPECT_EQ(o.err, c.err) << c.code;
  }
}

TEST(RuntimeCli, OutputFlushedBeforeExit) {
  // The trailing comma leaves a space pending instead of a line end, and the exit must settle it
  // before the buffer is flushed.
  Outcome o = run({"quelm", "-c", "import sys\nsys.stdout.write('b')\nprint 'a',\nsys.exit(3)"});
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.out, "ba\n");  // the pending soft space ends the line at exit
}

// ---------------------------------------------------------------------------
// The error report for every kind of exception value.

struct ReportCase {
  const char* code;
  const char* tail;  // what follows the traceback lines
};

// In a SyntaxError value, leading blanks are stripped from the source text and the offset moves
// with them: offset 5 in "  abc def" becomes 3, under the c. With several lines, the one holding
// the offset is shown: offset 4 in "ab\ncdef" is the first character of "cdef".
TEST(RuntimeCli, ErrorReportFormats) {
  const ReportCase cases[] = {
      {"raise 'spam'", "spam\n"},
      {"raise 'spam', 'eggs'", "spam: eggs\n"},
      {"raise 'spam', None", "spam\n"},
      {"raise 'spam', (1, 2)", "spam: (1, 2)\n"},
      {"raise ValueError, ['x']", "ValueError: ['x']\n"},
      {"raise KeyboardInterrupt", "KeyboardInterrupt\n"},
      {"raise IOError, (2, 'No such file')", "IOError: (2, 'No such file')\n"},
      {"class E: pass\nraise E()", "E: <E instance at "},
      {"class E:\n  def __str__(self): return 'E as str'\nraise E()", "E: E as str\n"},
      {"class E:\n  def __str__(self): raise ValueError\nraise E()", "E: \n"},
      // A class raised with an instance of a derived class is reported by
      // the class raised.
      {"class E: pass\nclass F(E): pass\nraise E, F()", "E: <F instance at "},
      {"raise SyntaxError, 'plain'", "SyntaxError: plain\n"},
      {"raise SyntaxError, ('m', ('f.qm', 3, 5, '  abc def\\n'))",
       "  File \"f.qm\", line 3\n    abc def\n      ^\nSyntaxError: m\n"},
      {"raise SyntaxError, ('m', (None, 7, 0, None))",
       "  File \"<string>\", line 7\nSyntaxError: m\n"},
      {"raise SyntaxError, ('m', ('f', 1, 4, 'ab\\ncdef'))",
       "  File \"f\", line 1\n    cdef\n    ^\nSyntaxError: m\n"},
      {"raise SyntaxError, ('m', ('f', 1, 3, 'abc'))",
       "  File \"f\", line 1\n    abc\n     ^\nSyntaxError: m\n"},
      {"raise SyntaxError, ('m', ('f', 1, 2, ''))",
       "  File \"f\", line 1\n    \n    ^\nSyntaxError: m\n"},
      {"raise SyntaxError, ('m', ('f', 1, 2, '\\tx y\\n'))",
       "  File \"f\", line 1\n    x y\n    ^\nSyntaxError: m\n"},
      {"raise SyntaxError, ('m', ('f', 2L, 3.0, 'abcdef'))",
       "  File \"f\", line 2\n    abcdef\n      ^\nSyntaxError: m\n"},
      // An offset past the end of the text puts the caret just after it.
      {"raise SyntaxError, ('m', ('f', 1, 2000000000, 'abc'))",
       "  File \"f\", line 1\n    abc\n       ^\nSyntaxError: m\n"},
      // Values that do not unpack as (msg, (file, line, offset, text)).
      {"raise SyntaxError, ('m', ('f', 'x', 1, 't'))", "SyntaxError: ('m', ('f', 'x', 1, 't'))\n"},
      {"raise SyntaxError, ('m', ('f', 1, 1))", "SyntaxError: ('m', ('f', 1, 1))\n"},
      {"raise SyntaxError, ('m', ['f', 1, 1, 't'])", "SyntaxError: ('m', ['f', 1, 1, 't'])\n"},
  };
  for (const ReportCase& c : cases) {
    Outcome o = run({"quelm", "-c", c.code});
    EXPECT_EQ(o.status, 1) << c.code;
    std::string head = "Traceback (innermost last):\n";
    // This must stop the case on failure, since the code below takes the rest of the text from
    // just after this heading.
    ASSERT_EQ(o.err.substr(0, head.size()), head) << c.code;
    // Skip the traceback entries (two-space "File" lines; -c has no source).
    size_t pos = head.size();
    for (;;) {
      size_t eol = o.err.find('\n', pos);
      if (eol == std::string::npos || o.err.compare(pos, 18, "  File \"<string>\",") != 0 ||
          o.err.find(", in ", pos) > eol)
        break;
      pos = eol + 1;
    }
    std::string rest = o.err.substr(pos);
    // Only the beginning is compared, because the text for an instance goes on with an address
    // that changes between runs.
    EXPECT_EQ(rest.substr(0, strlen(c.tail)), c.tail) << c.code << "\n" << o.err;
  }
}

// The program fails before any of it runs, so there is no traceback heading. In both cases the
// caret stands under the last character: column 5 of "if 1:" and column 8 of the unfinished
// string.
TEST(RuntimeCli, ParseErrorsOfTheProgram) {
  Outcome o = run({"quelm", "-c", "if 1:"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "  File \"<string>\", line 1\n    if 1:\n        ^\n"
            "SyntaxError: unexpected EOF while parsing\n");
  Outcome bad = run({"quelm", "-c", "x = \"abc"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err,
            "  File \"<string>\", line 1\n    x = \"abc\n           ^\nSyntaxError: invalid token\n");
}

// ---------------------------------------------------------------------------
// Unbuffered streams: with -u (or QUELMUNBUFFERED) output reaches a shared
// file in program order; without it standard output is block-buffered.

TEST(RuntimeCli, UnbufferedOrdering) {
  const char* code = "import sys\nprint 'out1'\nsys.stderr.write('err1\\n')\nprint 'out2'";
  // The last argument sends both streams to one file, which makes the order of the writes visible.
  Outcome u = run({"quelm", "-u", "-c", code}, "", nullptr, true);
  EXPECT_EQ(u.out, "out1\nerr1\nout2\n");
  // run does not clear this variable, so setting it in the parent is enough for the child to
  // inherit it.
  setenv("QUELMUNBUFFERED", "1", 1);
  Outcome e = run({"quelm", "-c", code}, "", nullptr, true);
  unsetenv("QUELMUNBUFFERED");
  EXPECT_EQ(e.out, "out1\nerr1\nout2\n");
  Outcome b = run({"quelm", "-c", code}, "", nullptr, true);
  // A file makes standard output block-buffered, so both of its lines wait until exit while the
  // error text is written at once.
  EXPECT_EQ(b.out, "err1\nout1\nout2\n");
}

TEST(RuntimeCli, DebugAndSuppressAcceptedAnywhereInGroup) {
  // Letters may repeat and be mixed in one group. -s affects bare expressions and not the print
  // statement, so 5 still appears; the banner from -v goes to standard error and is not compared.
  Outcome o = run({"quelm", "-ddsv", "-d", "-c", "print 5", "x"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "5\n");
  setenv("QUELMDEBUG", "x", 1);
  setenv("QUELMSUPPRESS", "x", 1);
  Outcome e = run({"quelm", "-c", "print 6"});
  unsetenv("QUELMDEBUG");
  unsetenv("QUELMSUPPRESS");
  EXPECT_EQ(e.out, "6\n");
  EXPECT_EQ(e.err, "");
}

// A lone dash means standard input and stays as sys.argv[0], while "--" is dropped. Errors then
// name "<stdin>" and show no source text.
TEST(RuntimeCli, StandardInputArguments) {
  Outcome dash = run({"quelm", "-", "a", "-b"}, "import sys\nprint sys.argv\n");
  EXPECT_EQ(dash.out, "['-', 'a', '-b']\n");
  Outcome dd = run({"quelm", "--", "-"}, "import sys\nprint sys.argv\n");
  EXPECT_EQ(dd.out, "['-']\n");
  Outcome err = run({"quelm"}, "print 1\nraise 'x'\n");
  EXPECT_EQ(err.status, 1);
  EXPECT_EQ(err.out, "1\n");
  EXPECT_EQ(err.err, "Traceback (innermost last):\n  File \"<stdin>\", line 2, in ?\nx\n");
}

// ---------------------------------------------------------------------------
// Compiled scripts: a ".qmc" argument is run from its serialised code.

TEST(RuntimeCli, CompiledScriptRuns) {
  ScratchDir dir("quelm_qmc_");
  ASSERT_FALSE(dir.path.empty());
  // The source file has to stay in place: the traceback expected below quotes its lines, although
  // the code itself comes from the compiled file.
  std::string src =
      dir.write("prog.qm", "import sys\nprint 'compiled', sys.argv[1:]\ndef f():\n    1/0\nf()\n");
  std::string qmc = dir.path + "/prog.qmc";
  // The program under test makes its own compiled file: eight header bytes, the last four of them
  // zero, and then the marshalled code. The doubled backslashes leave the escapes for the script
  // to decode.
  std::string maker = "import marshal\nc = compile(open('" + src + "').read(), '" + src +
                      "', 'exec')\nf = open('" + qmc +
                      "', 'wb')\nf.write('\\004\\027\\015\\012\\0\\0\\0\\0')\n"
                      "marshal.dump(c, f)\nf.close()\n";
  Outcome m = run({"quelm", "-c", maker});
  // Nothing below makes sense without the compiled file, so a failure here ends the test and shows
  // the script's error text.
  ASSERT_EQ(m.status, 0) << m.err;
  Outcome o = run({"quelm", qmc, "x"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "compiled ['x']\n");
  EXPECT_EQ(o.err, "Traceback (innermost last):\n  File \"" + src + "\", line 5, in ?\n    f()\n  File \"" +
                       src + "\", line 4, in f\n    1/0\nZeroDivisionError: integer division or modulo\n");
  // Something serialised that is not a code object.
  std::string other = "import marshal\nf = open('" + qmc +
                      "', 'wb')\nf.write('\\004\\027\\015\\012\\0\\0\\0\\0')\n"
                      "marshal.dump((1, 2), f)\nf.close()\n";
  // This overwrites the same path with a valid header followed by a tuple. The type of the loaded
  // object must be checked before it is run, and the error comes without a traceback heading.
  ASSERT_EQ(run({"quelm", "-c", other}).status, 0);
  Outcome n = run({"quelm", qmc});
  EXPECT_EQ(n.status, 1);
  EXPECT_EQ(n.err, "RuntimeError: Bad code object in .qmc file\n");
}

// ---------------------------------------------------------------------------
// Exit functions: sys.exitfunc, then a pending soft space, then the native
// functions, most recently registered first.

void native_a() { fputs("[native a]\n", stdout); }
void native_b() { fputs("[native b]\n", stdout); }
// It prints nothing, so the filled slots leave no trace in the expected output.
void native_nop() {}

// This runs in the child through child_setup, so the test process's own table of exit functions
// stays as it was.
void register_natives() {
  quelm::add_exit_function(native_a);
  quelm::add_exit_function(native_b);
  // Registration returns 0 while there is room. After native_a and native_b, 30 more succeed
  // before it reports a full table.
  int extra = 0;
  while (quelm::add_exit_function(native_nop) == 0) ++extra;
  printf("[%d more fit]\n", extra);  // 32 slots in all
}

// The space left pending by "print 'exitfunc'," becomes a line end before the native functions
// write. native_b was registered after native_a and so runs first.
TEST(RuntimeCli, ExitFunctionOrder) {
  child_setup = register_natives;
  Outcome o = run({"quelm", "-c",
                   "import sys\ndef bye():\n    print 'exitfunc',\nsys.exitfunc = bye\nprint 'main'"});
  child_setup = nullptr;
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "[30 more fit]\nmain\nexitfunc\n[native b]\n[native a]\n");
}

TEST(RuntimeCli, ExitFunctionErrors) {
  Outcome o = run({"quelm", "-c",
                   "import sys\ndef bye():\n    raise KeyError, 'k'\nsys.exitfunc = bye\nprint 'main'"});
  // A failing exit function is reported on standard error but does not change the status of a
  // program that had succeeded.
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "main\n");
  EXPECT_EQ(o.err,
            "Error in sys.exitfunc:\nTraceback (innermost last):\n"
            "  File \"<string>\", line 3, in bye\nKeyError: k\n");
  Outcome n = run({"quelm", "-c", "import sys\nsys.exitfunc = 5"});
  EXPECT_EQ(n.status, 0);
  EXPECT_EQ(n.err.substr(0, 22), "Error in sys.exitfunc:");
  // SystemExit from the exit function sets the status; it is not called twice.
  Outcome e = run({"quelm", "-c",
                   "import sys\ndef bye():\n    print 'bye'\n    sys.exit(6)\nsys.exitfunc = bye\n"
                   "sys.exit(2)"});
  EXPECT_EQ(e.status, 6);
  EXPECT_EQ(e.out, "bye\n");
  EXPECT_EQ(e.err, "Error in sys.exitfunc:\n");
}

// ---------------------------------------------------------------------------
// Signals at top level.  The child reports "ready" on standard output and
// then waits; the signal arrives only after that.

Outcome run_and_signal(const std::string& code, int signo) {
  // out_pipe carries the child's output to the test. Nothing is written to in_pipe; holding it
  // open makes a read in the child block until the signal arrives.
  int out_pipe[2], in_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(in_pipe) != 0) return {};
  char errname[] = "/tmp/quelm_sig_XXXXXX";
  int errfd = mkstemp(errname);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(errfd, 2);
    // If the child kept its own copy of this writing end, closing the parent's would not give it
    // end of input.
    close(in_pipe[1]);
    close(out_pipe[0]);
    // Ignored signals stay ignored across a fork, so a test runner started with SIGINT ignored
    // would otherwise change the result.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    // -u sends "ready" through the pipe at once. Buffered, it would stay in the child and the
    // signal would not be sent.
    enter_main({"quelm", "-u", "-c", code});
  }
  // The parent must close its writing end, or the read below would not see end of file after the
  // child has gone.
  close(out_pipe[1]);
  close(in_pipe[0]);
  Outcome o;
  char buf[256];
  bool signalled = false;
  bool input_open = true;
  for (;;) {
    // A child that ignores the signal gets end of input after a while
    // instead of hanging the test.
    struct pollfd pfd = {out_pipe[0], POLLIN, 0};
    // The first five seconds of silence close the child's input; a second such wait ends the loop.
    if (poll(&pfd, 1, 5000) == 0) {
      if (!input_open) break;
      close(in_pipe[1]);
      input_open = false;
      continue;
    }
    ssize_t n = read(out_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The output is collected before it is searched, because "ready" and its line end may arrive
    // in separate reads.
    o.out.append(buf, size_t(n));
    if (!signalled && o.out.find("ready\n") != std::string::npos) {
      usleep(100000);  // let the child reach its wait
      kill(pid, signo);
      // The flag keeps later output from sending the signal a second time.
      signalled = true;
    }
  }
  close(out_pipe[0]);
  // Closing a descriptor twice could hit an unrelated one that has since taken the same number,
  // hence the flag.
  if (input_open) close(in_pipe[1]);
  o.status = wait_status(pid);
  // The error file is read after the child has ended and then removed by name.
  o.err = slurp(errname);
  remove(errname);
  return o;
}

const char* const EXITFUNC = "import sys\ndef bye():\n    print 'exitfunc ran'\nsys.exitfunc = bye\n";

// The signal must lead to an orderly exit: the exit function runs and the status is 1, not the 143
// of a process killed outright. Nothing is reported as an error.
TEST(RuntimeCli, TerminationSignalWhileComputing) {
  Outcome o = run_and_signal(std::string(EXITFUNC) + "print 'ready'\nwhile 1:\n    pass\n",
                                   SIGTERM);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "ready\nexitfunc ran\n");
  EXPECT_EQ(o.err, "");
}

// Here the program is blocked in a read when the signal comes, so the read has to be broken off
// for the exit to proceed.
TEST(RuntimeCli, TerminationSignalWhileReading) {
  Outcome o = run_and_signal(std::string(EXITFUNC) + "print 'ready'\nraw_input()\n", SIGTERM);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "ready\nexitfunc ran\n");
  EXPECT_EQ(o.err, "");
}

TEST(RuntimeCli, KeyboardInterruptAtTopLevel) {
  Outcome o = run_and_signal(std::string(EXITFUNC) + "print 'ready'\nwhile 1:\n    pass\n",
                                   SIGINT);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "ready\nexitfunc ran\n");
  std::string head = "Traceback (innermost last):\n  File \"<string>\", line ";
  EXPECT_EQ(o.err.substr(0, head.size()), head) << o.err;
  std::string tail = "KeyboardInterrupt\n";
  // Without this check a short text would make the subtraction below wrap around.
  ASSERT_GE(o.err.size(), tail.size());
  EXPECT_EQ(o.err.substr(o.err.size() - tail.size()), tail) << o.err;
}

// The program waits inside raw_input, so unlike in the loop above the line number is fixed and the
// whole report can be compared.
TEST(RuntimeCli, KeyboardInterruptWhileReading) {
  Outcome o = run_and_signal("print 'ready'\nx = raw_input()\n", SIGINT);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Traceback (innermost last):\n  File \"<string>\", line 2, in ?\nKeyboardInterrupt\n");
}


// A signal handler that closes the file being read ends the read with
// ValueError instead of reading through a closed stream.
const char* const CLOSING_HANDLER =
    "import sys, signal\n"
    "def h(signo, frame):\n"
    "    sys.stdin.close()\n"
    "signal.signal(signal.SIGUSR1, h)\n"
    "print 'ready'\n"
    "try:\n"
    "    sys.stdin.%s\n"
    "except ValueError, v:\n"
    "    print 'ValueError', v\n";

TEST(RuntimeCli, HandlerClosesFileDuringReadline) {
  char code[512];
  // The template has a single %s, filled with the read call to test; a further percent sign in it
  // would be taken as another conversion.
  snprintf(code, sizeof code, CLOSING_HANDLER, "readline()");
  Outcome o = run_and_signal(code, SIGUSR1);
  // The script catches the ValueError itself, so it ends normally with status 0.
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "ready\nValueError I/O operation on closed file\n");
}

// read() waits for end of input rather than a line, so it needs its own check that the stream is
// still open after the handler returns.
TEST(RuntimeCli, HandlerClosesFileDuringRead) {
  char code[512];
  snprintf(code, sizeof code, CLOSING_HANDLER, "read()");
  Outcome o = run_and_signal(code, SIGUSR1);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "ready\nValueError I/O operation on closed file\n");
}

}  // namespace
