// A stand-alone driver for the fuzz targets, for builds without libFuzzer.
// It runs every file of the corpus directories given on the command line,
// then, until the time or run budget is spent, mutated variants of them
// made by a fixed-seed generator (bit flips, byte changes, insertions and
// deletions, copies of ranges, splices of two inputs, interesting tokens).
// Mutants that run without trouble may join the pool, so that the walk
// reaches further than one mutation from the corpus.  When the process
// dies (sanitizer report, abort, signal) the input in hand is written to
// "crash-replay-<target>" in the current directory and printed in hex; an
// input that takes more than a second is written to "slow-replay-<target>".
//
//   NAME_replay [-seconds S] [-runs N] [-seed K] [-max_len L] DIR_OR_FILE ...
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#if defined(__has_include)
#if __has_include(<sanitizer/common_interface_defs.h>) && defined(QUELM_SANITIZE)
#include <sanitizer/common_interface_defs.h>
#define HAVE_DEATH_CALLBACK 1
#endif
#endif

namespace {

std::vector<std::string> pool;
const std::string* current = nullptr;  // the input being run
std::string current_copy;
const char* target_name = "target";

// Writes the input in hand; only async-signal-safe calls.
void dump_current(const char* prefix) {
  if (!current) return;
  char path[256];
  size_t n = 0;
  for (const char* s = prefix; *s && n < sizeof path - 1; ++s) path[n++] = *s;
  for (const char* s = target_name; *s && n < sizeof path - 1; ++s) path[n++] = *s;
  path[n] = 0;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    ssize_t w = write(fd, current->data(), current->size());
    (void)w;
    close(fd);
  }
  static const char hex[] = "0123456789abcdef";
  const char* msg = "\n== input that failed (hex), also written to ";
  ssize_t w = write(2, msg, strlen(msg));
  w = write(2, path, strlen(path));
  w = write(2, ":\n", 2);
  for (size_t i = 0; i < current->size() && i < 4096; ++i) {
    unsigned char c = static_cast<unsigned char>((*current)[i]);
    char b[2] = {hex[c >> 4], hex[c & 15]};
    w = write(2, b, 2);
  }
  w = write(2, "\n", 1);
  (void)w;
}

void dump_crash() { dump_current("crash-replay-"); }

void on_signal(int sig) {
  dump_crash();
  signal(sig, SIG_DFL);
  raise(sig);
}

double slow_limit = 1.0;  // seconds; slower inputs are reported
int slow_inputs = 0;

void run_one(const std::string& input) {
  current = &input;
  auto t0 = std::chrono::steady_clock::now();
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (t > slow_limit) {
    ++slow_inputs;
    fprintf(stderr, "replay: slow input (%.1f s)", t);
    dump_current("slow-replay-");
  }
  current = nullptr;
}

bool read_file(const std::string& path, std::string* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  out->clear();
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  fclose(f);
  return true;
}

void load(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    fprintf(stderr, "replay: cannot open %s\n", path.c_str());
    exit(2);
  }
  if (S_ISDIR(st.st_mode)) {
    DIR* d = opendir(path.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      names.push_back(path + "/" + e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) load(n);
    return;
  }
  std::string data;
  if (read_file(path, &data)) pool.push_back(std::move(data));
}

// xorshift64*: the same sequence for the same seed on every host.
uint64_t rng_state = 1;
uint64_t next_random() {
  rng_state ^= rng_state >> 12;
  rng_state ^= rng_state << 25;
  rng_state ^= rng_state >> 27;
  return rng_state * 2685821657736338717ULL;
}
size_t below(size_t n) { return n ? next_random() % n : 0; }

const char* const tokens[] = {
    "(", ")", "[", "]", "{", "}", ":", ",", "\n", "    ", "\t", "\\", "'", "\"", "`", "%", "*",
    "**", "<<", "def f(x):\n", "class C:\n", "lambda x: ", "if 1:\n", "while 0:\n", "try:\n",
    "except:\n", "finally:\n", "exec ", "return ", "print ", "import ", "1L", "0x", "1e", "j",
    "%(", "%*", "%-", "%.", "%d", "%s", "%x", "%c", "%%", "%e", "%g", "\\(", "\\)", "\\|", "\\{",
    "*?", "+", "?", "^", "$", ".", "[^", "a-z", "\\w", "\\b", "\\1", "\xff", "\x80", "\x00",
    "9999999999", "2147483647", "-2147483648", "(((((((((((", "[[[[[[[[[[", "i", "s", "l", "t",
    "c", "N", "T", "F", "(", "[", "{", "0",
};

std::string mutate(std::string s) {
  int steps = 1 + static_cast<int>(below(4));
  for (int k = 0; k < steps; ++k) {
    switch (below(9)) {
      case 0:
        if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1u << below(8));
        break;
      case 1:
        if (!s.empty()) s[below(s.size())] = static_cast<char>(next_random());
        break;
      case 2:
        s.insert(s.begin() + below(s.size() + 1), static_cast<char>(next_random()));
        break;
      case 3:
        if (!s.empty()) {
          size_t at = below(s.size());
          s.erase(at, 1 + below(std::min<size_t>(8, s.size() - at)));
        }
        break;
      case 4:
        if (!s.empty()) {
          size_t at = below(s.size());
          size_t len = 1 + below(std::min<size_t>(32, s.size() - at));
          std::string piece = s.substr(at, len);
          size_t times = 1 + below(below(8) == 0 ? 64 : 3);
          size_t to = below(s.size() + 1);
          for (size_t t = 0; t < times; ++t) s.insert(to, piece);
        }
        break;
      case 5:
      case 6: {
        const char* t = tokens[below(sizeof tokens / sizeof tokens[0])];
        s.insert(below(s.size() + 1), std::string(t, *t ? strlen(t) : 1));
        break;
      }
      case 7:
        if (!pool.empty()) {
          const std::string& o = pool[below(pool.size())];
          size_t cut = below(s.size() + 1);
          size_t from = below(o.size() + 1);
          s = s.substr(0, cut) + o.substr(from);
        }
        break;
      default:
        if (!s.empty()) {
          // Small integer tweak of one byte, for lengths and counts.
          size_t at = below(s.size());
          s[at] = static_cast<char>(s[at] + static_cast<int>(below(9)) - 4);
        }
        break;
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  long long runs = -1;
  uint64_t seed = 1;
  size_t max_len = 4096;
  const char* base = strrchr(argv[0], '/');
  static std::string name = base ? base + 1 : argv[0];
  if (name.size() > 7 && name.compare(name.size() - 7, 7, "_replay") == 0)
    name.resize(name.size() - 7);
  target_name = name.c_str();
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "-seconds") && i + 1 < argc) seconds = atof(argv[++i]);
    else if (!strcmp(argv[i], "-runs") && i + 1 < argc) runs = atoll(argv[++i]);
    else if (!strcmp(argv[i], "-seed") && i + 1 < argc) seed = strtoull(argv[++i], nullptr, 10);
    else if (!strcmp(argv[i], "-max_len") && i + 1 < argc) max_len = strtoull(argv[++i], nullptr, 10);
    else inputs.push_back(argv[i]);
  }
  rng_state = seed ? seed * 0x9E3779B97F4A7C15ULL : 1;
  signal(SIGABRT, on_signal);
  signal(SIGSEGV, on_signal);
  signal(SIGBUS, on_signal);
  signal(SIGFPE, on_signal);
  signal(SIGILL, on_signal);
#ifdef HAVE_DEATH_CALLBACK
  __sanitizer_set_death_callback(dump_crash);
#endif
  for (const auto& in : inputs) load(in);
  size_t corpus = pool.size();
  for (size_t i = 0; i < corpus; ++i) run_one(pool[i]);

  auto start = std::chrono::steady_clock::now();
  long long done = 0;
  std::string empty;
  while (runs < 0 || done < runs) {
    if ((done & 63) == 0) {
      double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (runs < 0 && t >= seconds) break;
    }
    std::string s = mutate(pool.empty() ? empty : pool[below(pool.size())]);
    if (s.size() > max_len) s.resize(max_len);
    current_copy = std::move(s);
    run_one(current_copy);
    ++done;
    // Keep a few survivors so that the walk goes deeper than one step.
    if (below(16) == 0) {
      if (pool.size() < corpus + 512) pool.push_back(current_copy);
      else pool[corpus + below(512)] = current_copy;
    }
  }
  fprintf(stderr, "replay %s: %zu corpus inputs, %lld mutants, seed %llu, %d slow\n", target_name,
          corpus, done, static_cast<unsigned long long>(seed), slow_inputs);
  return 0;
}
