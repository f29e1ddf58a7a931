// Timing program for long-integer scaling: multiplies two 10,000-digit
// numbers, converts a 10,000-digit number to decimal text and back, and
// divides a 20,000-digit number by a 10,000-digit one.  Prints the elapsed
// time of each step; not a test (nothing is asserted about the times).
//
// Build: g++ -std=c++20 -O2 -Isrc bench/long_scale.cpp <build>/libquelm_lib.a -lm
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/error.h"
#include "objects/longobject.h"
#include "objects/stringobject.h"

using namespace quelm;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string digits(int n, unsigned seed) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s.push_back(static_cast<char>('1' + (seed >> 16) % 9));
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  int reps = argc > 2 ? std::atoi(argv[2]) : 5;
  if (init_standard_exceptions() != 0) return 1;
  std::string ta = digits(n, 1), tb = digits(n, 2);
  const NumberOps& nb = *LongType.number;

  auto t0 = std::chrono::steady_clock::now();
  Ref<> a, b;
  for (int i = 0; i < reps; ++i) {
    a = text_to_long(ta.c_str(), nullptr, 10);
    b = text_to_long(tb.c_str(), nullptr, 10);
  }
  std::printf("text -> long, 2 x %d digits: %.3f ms\n", n, seconds_since(t0) * 1000 / reps);

  t0 = std::chrono::steady_clock::now();
  Ref<> p;
  for (int i = 0; i < reps; ++i) p = nb.nb_multiply(a, b);
  std::printf("multiply %d x %d digits:     %.3f ms\n", n, n, seconds_since(t0) * 1000 / reps);

  t0 = std::chrono::steady_clock::now();
  Ref<> s;
  for (int i = 0; i < reps; ++i) s = long_to_text(a, 10);
  std::printf("long -> decimal, %d digits: %.3f ms\n", n, seconds_since(t0) * 1000 / reps);
  if (!s || str_view(s).substr(0, 20) != std::string_view(ta).substr(0, 20)) {
    std::printf("round trip mismatch\n");
    return 1;
  }

  t0 = std::chrono::steady_clock::now();
  Ref<> ps;
  for (int i = 0; i < reps; ++i) ps = long_to_text(p, 10);
  std::printf("long -> decimal, %zu digits: %.3f ms\n", str_view(ps).size() - 1,
              seconds_since(t0) * 1000 / reps);

  t0 = std::chrono::steady_clock::now();
  Ref<> q;
  for (int i = 0; i < reps; ++i) q = nb.nb_divide(p, b);
  std::printf("divide %zu / %d digits:   %.3f ms\n", str_view(ps).size() - 1, n,
              seconds_since(t0) * 1000 / reps);
  if (long_compare(q, a) != 0) {
    std::printf("division mismatch\n");
    return 1;
  }
  return 0;
}
