// The interactive loop, run on a pseudo-terminal so that the program sees a
// terminal on standard input: prompts, echo of expression values, errors
// that do not end the loop, sys.ps1/ps2, the startup file, -i after a
// command, and SystemExit at the prompt.  End of input at a prompt ends the
// output with the line end the line reader writes there.

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/run.h"

namespace {

/// Extra environment settings for the next child ("NAME=value" or null).
const char* child_env = nullptr;

struct Session {
  int status = -1;
  std::string output;  // standard output and standard error together
};

Session interact(std::vector<std::string> args, const std::string& input,
                 const char* startup = nullptr) {
  int master, slave;
  struct termios tio;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
  tcgetattr(slave, &tio);
  tio.c_lflag &= ~(ECHO | ECHONL);
  tio.c_oflag &= ~OPOST;
  tcsetattr(slave, TCSANOW, &tio);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(master);
    setsid();
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    if (slave > 2) close(slave);
    unsetenv("QUELMINSPECT");
    unsetenv("QUELMPATH");
    if (startup)
      setenv("QUELMSTARTUP", startup, 1);
    else
      unsetenv("QUELMSTARTUP");
    if (child_env) putenv(const_cast<char*>(child_env));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    quelm::quelm_main(int(args.size()), argv.data());
  }
  close(slave);
  // Canonical mode delivers the input one line per read; ^D at the start
  // of a line is end of input.
  std::string all = input + "\x04";
  (void)!write(master, all.data(), all.size());
  Session s;
  char buf[4096];
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      s.output.append(buf, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO once the child has gone
  }
  close(master);
  int st = 0;
  waitpid(pid, &st, 0);
  s.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return s;
}

/// Writes `text` to a script under /tmp named after `stem` and this
/// process; returns its path.
std::string temp_script(const char* stem, const char* text) {
  std::string path = std::string("/tmp/") + stem + std::to_string(getpid()) + ".qm";
  std::ofstream(path) << text;
  return path;
}

std::string banner() {
  return std::string("Quelm ") + quelm::version_string() + "\n" + quelm::copyright_text() + "\n";
}

TEST(RuntimeInteractive, EchoAndErrors) {
  Session s = interact(
      {"quelm"}, "1+2\nx = 5\nx\nNone\n'a'\nprint 'hi',\n1/0\nx = = 2\nif x:\n    print x\n\n");
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.output, banner() +
                          ">>> 3\n"
                          ">>> >>> 5\n"
                          ">>> >>> 'a'\n"
                          ">>> hi\n"
                          ">>> Traceback (innermost last):\n"
                          "  File \"<stdin>\", line 1, in ?\n"
                          "ZeroDivisionError: integer division or modulo\n"
                          ">>>   File \"<stdin>\", line 1\n"
                          "    x = = 2\n"
                          "        ^\n"
                          "SyntaxError: invalid syntax\n"
                          ">>> ... ... 5\n"
                          ">>> \n");
}

TEST(RuntimeInteractive, PromptsFromSys) {
  Session s = interact(
      {"quelm"}, "import sys\nsys.ps1 = 'A '\nsys.ps2 = 'B '\nif 1:\n  7\n\nsys.ps1 = 3\n4\n");
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.output, banner() + ">>> >>> A A B B 7\nA 4\n\n");
}

TEST(RuntimeInteractive, SystemExitEndsLoop) {
  Session s = interact({"quelm"}, "import sys\nsys.exit(4)\nprint 'not reached'\n");
  EXPECT_EQ(s.status, 4);
  EXPECT_EQ(s.output, banner() + ">>> >>> ");
}

TEST(RuntimeInteractive, InspectAfterCommand) {
  Session s = interact({"quelm", "-i", "-c", "y = 6\nundefined_name"},
                       "y * 7\nimport sys\nsys.last_value\n");
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.output,
            "Traceback (innermost last):\n"
            "  File \"<string>\", line 2, in ?\n"
            "NameError: undefined_name\n"
            ">>> 42\n>>> >>> 'undefined_name'\n>>> \n");
}

TEST(RuntimeInteractive, StartupFileRunsFirst) {
  std::string path = temp_script("quelm_startup_test_", "greeting = 'from startup'\n");
  Session s = interact({"quelm"}, "greeting\n", path.c_str());
  remove(path.c_str());
  EXPECT_EQ(s.output, banner() + ">>> 'from startup'\n>>> \n");
}

TEST(RuntimeInteractive, SuppressFlag) {
  Session s = interact({"quelm", "-s"}, "5\nprint _\n");
  EXPECT_EQ(s.output, banner() + ">>> >>> 5\n>>> \n");
}


// raw_input and input on a terminal read through the line reader, which
// writes the prompt to standard error (the same terminal here).
TEST(RuntimeInteractive, RawInputOnTerminal) {
  Session s = interact({"quelm"}, "x = raw_input('name? ')\nbob smith\nx\ninput('v? ')\n  6*7\n");
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.output, banner() + ">>> name? >>> 'bob smith'\n>>> v? 42\n>>> \n");
}

TEST(RuntimeInteractive, RawInputEndOfInput) {
  Session s = interact({"quelm"}, "raw_input('p ')\n\x04");
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.output, banner() +
                          ">>> p Traceback (innermost last):\n"
                          "  File \"<stdin>\", line 1, in ?\n"
                          "EOFError\n"
                          ">>> \n");
}

TEST(RuntimeInteractive, ContinuationPromptNotAString) {
  Session s = interact({"quelm"}, "import sys\nsys.ps2 = None\nif 1:\n  5\n\ndel sys.ps1\n6\n");
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.output, banner() + ">>> >>> >>> 5\n>>> 6\n\n");
}

TEST(RuntimeInteractive, ErrorsInsideCompoundStatements) {
  Session s = interact({"quelm"}, "for i in range(3):\n  print i,\n  if i == 1: 1/0\n\nprint 'go on'\n");
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.output, banner() +
                          ">>> ... ... ... 0 1\n"
                          "Traceback (innermost last):\n"
                          "  File \"<stdin>\", line 3, in ?\n"
                          "ZeroDivisionError: integer division or modulo\n"
                          ">>> go on\n>>> \n");
}

TEST(RuntimeInteractive, InspectAfterScriptSeesItsNames) {
  std::string path =
      temp_script("quelm_inspect_script_", "import sys\nx = 42\nprint 'script', sys.argv\n");
  Session s = interact({"quelm", "-i", path, "arg"}, "x + 1\nsys.argv[1]\n");
  remove(path.c_str());
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.output, "script ['" + path + "', 'arg']\n>>> 43\n>>> 'arg'\n>>> \n");
}


TEST(RuntimeInteractive, InspectFromEnvironment) {
  child_env = "QUELMINSPECT=yes";
  Session s = interact({"quelm", "-c", "z = 3"}, "z * 2\n");
  child_env = nullptr;
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.output, ">>> 6\n>>> \n");
}

TEST(RuntimeInteractive, SuppressFromEnvironment) {
  child_env = "QUELMSUPPRESS=1";
  Session s = interact({"quelm"}, "5\nprint 'printed'\n");
  child_env = nullptr;
  EXPECT_EQ(s.output, banner() + ">>> >>> printed\n>>> \n");
}

// Expression values echo through sys.stdout: a replacement object receives
// the repr form, and "_" is bound in the built-ins.
TEST(RuntimeInteractive, EchoThroughReplacedStdout) {
  Session s = interact({"quelm"},
                       "import sys\nclass W:\n  def write(self, s): sys.stderr.write('<' + s + '>')\n\n"
                       "real = sys.stdout\nsys.stdout = W()\n'a'\nsys.stdout = real\n_\n");
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.output, banner() + ">>> >>> ... ... >>> >>> >>> <'a'><\n>>>> >>> 'a'\n>>> \n");
}

}  // namespace
