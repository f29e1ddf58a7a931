// Command-line behaviour that script tests cannot see: the usage text (it
// names argv[0]), "can't open file", running standard input without any
// argument, and a failing standard output.  Each case runs the program's
// entry in a child process with its standard streams redirected to files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/run.h"

namespace {

/// QUELMPATH for the next child (null: unset).
const char* child_quelmpath = nullptr;

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

/// Runs quelm_main(args) with `input` on standard input.  `out_path`
/// overrides the file standard output goes to (e.g. /dev/full).
Outcome run(std::vector<std::string> args, const std::string& input = "",
            const char* out_path = nullptr) {
  char dir[] = "/tmp/quelm_cli_XXXXXX";
  if (!mkdtemp(dir)) return {};
  std::string base = dir;
  std::string in = base + "/in", out = base + "/out", err = base + "/err";
  {
    std::ofstream f(in, std::ios::binary);
    f << input;
  }
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int fi = open(in.c_str(), O_RDONLY);
    int fo = open(out_path ? out_path : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fi, 0);
    dup2(fo, 1);
    dup2(fe, 2);
    if (child_quelmpath)
      setenv("QUELMPATH", child_quelmpath, 1);
    else
      unsetenv("QUELMPATH");
    unsetenv("QUELMINSPECT");
    unsetenv("QUELMVERBOSE");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    quelm::quelm_main(int(args.size()), argv.data());
  }
  Outcome o;
  int st = 0;
  waitpid(pid, &st, 0);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  o.out = slurp(out);
  o.err = slurp(err);
  std::string cleanup = "rm -rf " + base;
  (void)!system(cleanup.c_str());
  return o;
}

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

TEST(RuntimeCli, DirectoryIsNotAScript) {
  Outcome o = run({"quelm", "/tmp"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "quelm: can't open file '/tmp'\n");
}

TEST(RuntimeCli, StandardInputWithoutArguments) {
  Outcome o = run({"quelm"}, "import sys\nprint sys.argv\nprint 6*7\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "['']\n42\n");
  EXPECT_EQ(o.err, "");
}

TEST(RuntimeCli, CommandArguments) {
  Outcome o = run({"quelm", "-c", "import sys; print sys.argv", "-x", "--", "y"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "['-c', '-x', '--', 'y']\n");
}

TEST(RuntimeCli, AttachedCommand) {
  Outcome o = run({"quelm", "-cimport sys; print sys.argv[1:]", "a"});
  EXPECT_EQ(o.out, "['a']\n");
}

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
  EXPECT_EQ(o.err.substr(0, expect.size()), expect);
}

TEST(RuntimeCli, VersionTexts) {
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
  child_quelmpath = "/a::/b";
  Outcome o = run({"quelm", "-c", "import sys; print sys.path"});
  child_quelmpath = "";
  Outcome empty = run({"quelm", "-c", "import sys; print sys.path"});
  child_quelmpath = nullptr;
  EXPECT_EQ(o.out, "['', '/a', '', '/b', '.', './lib', './lib/win', './lib/dos_8x3']\n");
  EXPECT_EQ(empty.out, "['', '.', './lib', './lib/win', './lib/dos_8x3']\n");
}

TEST(RuntimeCli, ScriptDirectoryLeadsPath) {
  char dir[] = "/tmp/quelm_dir_XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string script = std::string(dir) + "/s.qm";
  {
    std::ofstream f(script);
    f << "import sys\nprint sys.path[0] == sys.argv[0][:-5], sys.argv[1:]\n";
  }
  Outcome o = run({"quelm", script, "x", "-y"});
  EXPECT_EQ(o.out, "1 ['x', '-y']\n");
  std::string cleanup = std::string("rm -rf ") + dir;
  (void)!system(cleanup.c_str());
}

TEST(RuntimeCli, FullDiskIsAnError) {
  Outcome o = run({"quelm", "-c", "print 'hello'"}, "", "/dev/full");
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("error writing standard output"), std::string::npos) << o.err;
}

TEST(RuntimeCli, FullDiskAfterSystemExit) {
  Outcome o = run({"quelm", "-c", "import sys\nprint 'x'\nsys.exit(0)"}, "", "/dev/full");
  EXPECT_EQ(o.status, 1);
}

TEST(RuntimeCli, ClosedStdoutStillReportsErrors) {
  Outcome o = run({"quelm", "-c", "import sys\nprint 'kept'\nsys.stdout.close()\nprint 'x'"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "kept\n");
  EXPECT_EQ(o.err,
            "Traceback (innermost last):\n"
            "  File \"<string>\", line 4, in ?\n"
            "ValueError: I/O operation on closed file\n");
}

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

}  // namespace
