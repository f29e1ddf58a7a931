// The built-in module "audioop": operations on audio fragments held in
// strings of signed little-endian samples of 1, 2 or 4 bytes.
//
// A fragment holds len / size whole samples; trailing bytes that do not
// make a whole sample are ignored.  Conversions through 16 bits shift a
// 1-byte sample left by 8 and a 4-byte sample right by 16 (and back).  All
// size arithmetic is done in 64 bits; results too long for a string raise
// MemoryError.  Values that do not fit a plain int come back as long ints.

#include "modules/audioopmodule.h"

#include <cmath>
#include <cstring>

#include "core/error.h"
#include "core/modsupport.h"
#include "objects/dictobject.h"
#include "objects/intobject.h"
#include "objects/longobject.h"
#include "objects/moduleobject.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"
#include "runtime/run.h"

namespace quelm {

namespace {

// Created once by init_audioop and not released afterwards.
Object* AudioopError = nullptr;  // the string "audioop.error", kept for the whole run

// Returns a null pointer so that a function returning Ref<> can set the error and leave in one
// statement.
std::nullptr_t audio_error(const char* message) {
  error_set_text(AudioopError, message);
  return nullptr;
}

// The sample helpers pick their branch on size without checking it, so each entry point that takes
// a size calls this before reading samples or dividing by size.
bool check_size(int size) {
  if (size == 1 || size == 2 || size == 4) return true;
  audio_error("Size should be 1, 2 or 4");
  return false;
}

using uchar = unsigned char;

// Unsigned bytes keep the shifts in get_sample free of sign extension.
inline const uchar* bytes(const char* p) { return reinterpret_cast<const uchar*>(p); }

/// The sample at byte offset `i`.
inline int32_t get_sample(const uchar* p, int size, int64_t i) {
  p += i;
  switch (size) {
    case 1:
      return static_cast<int8_t>(p[0]);
    case 2:
      // The bytes are joined as unsigned and only then reinterpreted, which gives the sign: bytes
      // 0x00 0x80 read as -32768, and 0xFF 0x7F as 32767.
      return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
    default:
      return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                  (static_cast<uint32_t>(p[2]) << 16) |
                                  (static_cast<uint32_t>(p[3]) << 24));
  }
}

/// Stores the low `size` bytes of `v` at byte offset `i` (wrapping).
inline void put_sample(uchar* p, int size, int64_t i, int64_t v) {
  p += i;
  // Unsigned arithmetic makes dropping the high bits well defined: storing 200 in one byte writes
  // 0xC8, which reads back as -56. Callers that want limiting use clip first.
  uint64_t u = static_cast<uint64_t>(v);
  p[0] = static_cast<uchar>(u);
  if (size >= 2) p[1] = static_cast<uchar>(u >> 8);
  if (size == 4) {
    p[2] = static_cast<uchar>(u >> 16);
    p[3] = static_cast<uchar>(u >> 24);
  }
}

// Multiplies instead of shifting left because v may be negative. Widening 1 byte is exact, while
// narrowing 4 bytes drops the low 16 bits.
inline int32_t to16(int32_t v, int size) {
  if (size == 1) return v * 256;
  if (size == 4) return v >> 16;
  return v;
}

// The inverse scaling of to16. The right shift rounds down, so 255 becomes 0 and -1 stays -1 in
// one byte.
inline int64_t from16(int32_t v, int size) {
  if (size == 1) return v >> 8;
  if (size == 4) return int64_t(v) * 65536;
  return v;
}

// The largest positive sample. clip uses it for both signs, so the one extra negative value, such
// as -128, is not produced.
inline double max_value(int size) { return size == 1 ? 127.0 : size == 2 ? 32767.0 : 2147483647.0; }

/// Clips to +- the largest value of the size and truncates toward zero.
inline int64_t clip(double v, int size) {
  double m = max_value(size);
  // NaN passes both comparisons below unchanged, and converting it to an integer is undefined, so
  // it is handled first.
  if (std::isnan(v)) return 0;
  if (v > m) v = m;
  if (v < -m) v = -m;
  return static_cast<int64_t>(v);
}

// Lets callers compute in 64 bits: the magnitude of the lowest 4-byte sample, 2147483648, comes
// back as a long.
Ref<> int_result(int64_t v) {
  if (v >= INT32_MIN && v <= INT32_MAX) return make_int(static_cast<int32_t>(v));
  return long_from_int64(v);
}

/// A new string of `n` zero bytes.
Ref<> new_bytes(int64_t n) {
  if (n > MAX_STRING_SIZE) return error_no_memory();
  Ref<> s = make_string(nullptr, n);
  // The contents are set here, so the result does not depend on what make_string leaves in the
  // buffer when given no source.
  if (s && n > 0) memset(str_chars(s), 0, static_cast<size_t>(n));
  return s;
}

// Writable view of a result string, used to fill it before it is returned.
inline uchar* out_bytes(const Ref<>& s) { return reinterpret_cast<uchar*>(str_chars(s)); }

/// Parses the (fragment, sample size) arguments and checks the size.
bool get_fragment(Object* args, const char** cp, int* len, int* size) {
  if (!getargs(args, "(s#i)", cp, len, size)) return false;
  return check_size(*size);
}

Ref<> audioop_getsample(Object*, Object* args) {
  const char* cp;
  int len, size, index;
  if (!getargs(args, "(s#ii)", &cp, &len, &size, &index)) return nullptr;
  if (!check_size(size)) return nullptr;
  // Compares with the count of whole samples, so trailing bytes cannot be reached: 5 bytes of
  // 2-byte samples allow indices 0 and 1.
  if (index < 0 || index >= len / size) return audio_error("Index out of range");
  return int_result(get_sample(bytes(cp), size, int64_t(index) * size));
}

// Largest absolute sample value, or 0 for an empty fragment.
Ref<> audioop_max(Object*, Object* args) {
  const char* cp;
  int len, size;
  if (!get_fragment(args, &cp, &len, &size)) return nullptr;
  int64_t best = 0;
  int64_t n = len / size;
  for (int64_t i = 0; i < n; ++i) {
    // Held in 64 bits because negating -2147483648 does not fit 32.
    int64_t v = get_sample(bytes(cp), size, i * size);
    if (v < 0) v = -v;
    if (v > best) best = v;
  }
  return int_result(best);
}

Ref<> audioop_minmax(Object*, Object* args) {
  const char* cp;
  int len, size;
  if (!get_fragment(args, &cp, &len, &size)) return nullptr;
  // Starting values that ordinary samples replace; a fragment with no whole sample returns them as
  // they are.
  int32_t lo = 2147483647, hi = -2147483647;
  int64_t n = len / size;
  for (int64_t i = 0; i < n; ++i) {
    int32_t v = get_sample(bytes(cp), size, i * size);
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  return mkvalue("(ii)", lo, hi);
}

// Mean of the samples, truncated toward zero: -1 and -2 average -1.5 and give -1. An empty
// fragment gives 0 and avoids a division by zero.
Ref<> audioop_avg(Object*, Object* args) {
  const char* cp;
  int len, size;
  if (!get_fragment(args, &cp, &len, &size)) return nullptr;
  int64_t n = len / size;
  if (n == 0) return make_int(0);
  double sum = 0;
  for (int64_t i = 0; i < n; ++i) sum += get_sample(bytes(cp), size, i * size);
  return int_result(static_cast<int64_t>(sum / static_cast<double>(n)));
}

// Root of the mean square, truncated: samples 3 and 4 give the root of 12.5, so 3.
Ref<> audioop_rms(Object*, Object* args) {
  const char* cp;
  int len, size;
  if (!get_fragment(args, &cp, &len, &size)) return nullptr;
  int64_t n = len / size;
  if (n == 0) return make_int(0);
  double sum = 0;
  for (int64_t i = 0; i < n; ++i) {
    // Squared as a double, since a 4-byte sample squared and summed would outgrow an integer.
    double v = get_sample(bytes(cp), size, i * size);
    sum += v * v;
  }
  return int_result(static_cast<int64_t>(std::sqrt(sum / static_cast<double>(n))));
}

/// Walks the extremes of a fragment for maxpp and avgpp: the largest and
/// the sum of the peak-to-peak differences, and their count.
void peak_to_peak(const uchar* cp, int len, int size, int64_t* largest, int64_t* sum,
                  int64_t* count) {
  *largest = *sum = *count = 0;
  int64_t n = len / size;
  // A direction needs two samples; with fewer, all three results stay zero.
  if (n < 2) return;
  int64_t prev = get_sample(cp, size, 0);
  int64_t prevdiff = get_sample(cp, size, size) - prev;
  // The first reversal only supplies a starting extreme. For 0, 5, 2, 6 the turn at 5 is
  // remembered, and the turn at 2 then records a difference of 3.
  bool have_extreme = false;
  int64_t extreme = 0;
  for (int64_t i = 1; i < n; ++i) {
    int64_t v = get_sample(cp, size, i * size);
    int64_t diff = v - prev;
    if ((diff < 0 && prevdiff > 0) || (diff > 0 && prevdiff < 0)) {
      // The direction reversed: the previous sample is an extreme.
      if (have_extreme) {
        int64_t d = prev - extreme;
        if (d < 0) d = -d;
        if (d > *largest) *largest = d;
        *sum += d;
        ++*count;
      }
      have_extreme = true;
      extreme = prev;
    }
    prev = v;
    // A flat stretch keeps the last real direction, so a peak with a plateau such as 1, 4, 4, 2
    // still counts as one reversal.
    if (diff != 0) prevdiff = diff;
  }
}

Ref<> audioop_maxpp(Object*, Object* args) {
  const char* cp;
  int len, size;
  if (!get_fragment(args, &cp, &len, &size)) return nullptr;
  int64_t largest, sum, count;
  peak_to_peak(bytes(cp), len, size, &largest, &sum, &count);
  return int_result(largest);
}

Ref<> audioop_avgpp(Object*, Object* args) {
  const char* cp;
  int len, size;
  if (!get_fragment(args, &cp, &len, &size)) return nullptr;
  int64_t largest, sum, count;
  peak_to_peak(bytes(cp), len, size, &largest, &sum, &count);
  // With fewer than two extremes there is nothing to average, and the result is 0.
  return int_result(count ? sum / count : 0);
}

// Counts sign changes between neighbours, with zero taken as non-negative: 1, 0, -1 has one
// crossing.
Ref<> audioop_cross(Object*, Object* args) {
  const char* cp;
  int len, size;
  if (!get_fragment(args, &cp, &len, &size)) return nullptr;
  int64_t n = len / size;
  // 2 matches neither sign, so the first sample always counts as a change; starting the count at
  // -1 cancels it. An empty fragment therefore returns -1.
  int prevsign = 2;
  int64_t count = -1;
  for (int64_t i = 0; i < n; ++i) {
    int sign = get_sample(bytes(cp), size, i * size) < 0;
    if (sign != prevsign) {
      ++count;
      prevsign = sign;
    }
  }
  return int_result(count);
}

// Reads 2-byte sample number i, not byte offset i. It returns a double so that products and long
// sums do not overflow an integer.
inline double s16(const uchar* p, int64_t i) { return get_sample(p, 2, i * 2); }

// Finds where the second fragment fits best inside the first, both of 2-byte samples, and returns
// the sample offset with the factor that scales the second onto the first.
Ref<> audioop_findfit(Object*, Object* args) {
  const char* cp1;
  const char* cp2;
  int len1, len2;
  if (!getargs(args, "(s#s#)", &cp1, &len1, &cp2, &len2)) return nullptr;
  if ((len1 & 1) || (len2 & 1)) return audio_error("Strings should be even-sized");
  int64_t n1 = len1 / 2, n2 = len2 / 2;
  if (n1 < n2) return audio_error("First sample should be longer");
  const uchar* a = bytes(cp1);
  const uchar* r = bytes(cp2);
  double sum_r2 = 0, sum_a2 = 0, sum_ar = 0;
  for (int64_t i = 0; i < n2; ++i) {
    sum_r2 += s16(r, i) * s16(r, i);
    sum_a2 += s16(a, i) * s16(a, i);
    sum_ar += s16(a, i) * s16(r, i);
  }
  // The score equals sum_r2 - sum_ar^2 / sum_a2. It is zero when window and reference are
  // proportional, so the smallest score is the best fit whatever the loudness.
  double best = (sum_r2 * sum_a2 - sum_ar * sum_ar) / sum_a2;
  int64_t best_j = 0;
  for (int64_t j = 1; j <= n1 - n2; ++j) {
    double leaving = s16(a, j - 1), entering = s16(a, j + n2 - 1);
    // The window's energy is updated from the samples leaving and entering. For 3, 1, 2 with a
    // window of 2 it goes from 10 to 10 + 4 - 9 = 5.
    sum_a2 += entering * entering - leaving * leaving;
    // The cross product pairs every sample with a different partner at each offset, so it has to
    // be summed afresh; the search costs about (n1 - n2) * n2 steps.
    sum_ar = 0;
    for (int64_t i = 0; i < n2; ++i) sum_ar += s16(a, j + i) * s16(r, i);
    double result = (sum_r2 * sum_a2 - sum_ar * sum_ar) / sum_a2;
    // Strictly less, so the earliest of equal fits is kept.
    if (result < best) {
      best = result;
      best_j = j;
    }
  }
  // sum_ar holds the value of the last offset tried, not the best one. Searching 3, 1, 2 for 2, 4
  // picks offset 1, where 10 / 20 gives the factor 0.5.
  sum_ar = 0;
  for (int64_t i = 0; i < n2; ++i) sum_ar += s16(a, best_j + i) * s16(r, i);
  double factor = sum_ar / sum_r2;
  return mkvalue("(if)", static_cast<int>(best_j), factor);
}

Ref<> audioop_findfactor(Object*, Object* args) {
  const char* cp1;
  const char* cp2;
  int len1, len2;
  if (!getargs(args, "(s#s#)", &cp1, &len1, &cp2, &len2)) return nullptr;
  if ((len1 & 1) || (len2 & 1)) return audio_error("Strings should be even-sized");
  // Samples are paired by position, so both fragments need the same length.
  if (len1 != len2) return audio_error("Samples should be same size");
  int64_t n = len1 / 2;
  double sum_ar = 0, sum_r2 = 0;
  for (int64_t i = 0; i < n; ++i) {
    double a = s16(bytes(cp1), i), r = s16(bytes(cp2), i);
    sum_ar += a * r;
    sum_r2 += r * r;
  }
  // The least-squares factor f that brings f * r closest to a: for a = 1, 2 and r = 2, 4 it is 10
  // / 20 = 0.5.
  return mkvalue("d", sum_ar / sum_r2);
}

// Finds the window of the given number of 2-byte samples with the greatest energy and returns its
// starting sample. Earlier windows win ties.
Ref<> audioop_findmax(Object*, Object* args) {
  const char* cp;
  int len, window;
  if (!getargs(args, "(s#i)", &cp, &len, &window)) return nullptr;
  if (len & 1) return audio_error("Strings should be even-sized");
  int64_t n = len / 2;
  if (window < 0 || window > n) return audio_error("Input sample should be longer");
  const uchar* a = bytes(cp);
  double sum = 0;
  for (int64_t i = 0; i < window; ++i) sum += s16(a, i) * s16(a, i);
  double best = sum;
  int64_t best_j = 0;
  for (int64_t j = 1; j <= n - window; ++j) {
    double leaving = s16(a, j - 1), entering = s16(a, j + window - 1);
    // Sliding the sum makes the search linear: for 1, 3, 2 and a window of 2 it goes from 10 to 10
    // + 4 - 1 = 13, so the result is 1.
    sum += entering * entering - leaving * leaving;
    if (sum > best) {
      best = sum;
      best_j = j;
    }
  }
  return int_result(best_j);
}

// Scales each sample, limiting instead of wrapping: a 1-byte 100 times 2 becomes 127.
Ref<> audioop_mul(Object*, Object* args) {
  const char* cp;
  int len, size;
  double factor;
  if (!getargs(args, "(s#id)", &cp, &len, &size, &factor)) return nullptr;
  if (!check_size(size)) return nullptr;
  int64_t n = len / size;
  // Sized from whole samples, so trailing bytes are dropped: 7 bytes of 2-byte samples give 6.
  Ref<> rv = new_bytes(n * size);
  if (!rv) return nullptr;
  for (int64_t i = 0; i < n; ++i) {
    double v = get_sample(bytes(cp), size, i * size) * factor;
    put_sample(out_bytes(rv), size, i * size, clip(v, size));
  }
  return rv;
}

Ref<> audioop_tomono(Object*, Object* args) {
  const char* cp;
  int len, size;
  double lfactor, rfactor;
  if (!getargs(args, "(s#idd)", &cp, &len, &size, &lfactor, &rfactor)) return nullptr;
  if (!check_size(size)) return nullptr;
  // Samples alternate left and right. An unpaired last sample is left out: 10 bytes of 2-byte
  // samples make 2 pairs.
  int64_t pairs = len / size / 2;
  Ref<> rv = new_bytes(pairs * size);
  if (!rv) return nullptr;
  for (int64_t i = 0; i < pairs; ++i) {
    double l = get_sample(bytes(cp), size, 2 * i * size);
    double r = get_sample(bytes(cp), size, (2 * i + 1) * size);
    // Clipped after the channels are summed, so one channel can offset the other before the limit
    // applies.
    put_sample(out_bytes(rv), size, i * size, clip(l * lfactor + r * rfactor, size));
  }
  return rv;
}

// Writes each sample twice, scaled by the left factor and then the right, in the interleaved order
// audioop_tomono reads.
Ref<> audioop_tostereo(Object*, Object* args) {
  const char* cp;
  int len, size;
  double lfactor, rfactor;
  if (!getargs(args, "(s#idd)", &cp, &len, &size, &lfactor, &rfactor)) return nullptr;
  if (!check_size(size)) return nullptr;
  int64_t n = len / size;
  // The product is formed in 64 bits because doubling a long fragment can exceed an int.
  Ref<> rv = new_bytes(n * 2 * size);
  if (!rv) return nullptr;
  for (int64_t i = 0; i < n; ++i) {
    double v = get_sample(bytes(cp), size, i * size);
    put_sample(out_bytes(rv), size, 2 * i * size, clip(v * lfactor, size));
    put_sample(out_bytes(rv), size, (2 * i + 1) * size, clip(v * rfactor, size));
  }
  return rv;
}

Ref<> audioop_add(Object*, Object* args) {
  const char* cp1;
  const char* cp2;
  int len1, len2, size;
  if (!getargs(args, "(s#s#i)", &cp1, &len1, &cp2, &len2, &size)) return nullptr;
  if (len1 != len2) return audio_error("Lengths should be the same");
  if (!check_size(size)) return nullptr;
  int64_t n = len1 / size;
  Ref<> rv = new_bytes(n * size);
  if (!rv) return nullptr;
  for (int64_t i = 0; i < n; ++i) {
    // Added in 64 bits because two 4-byte samples can overflow 32. The store keeps the low bytes,
    // so 1-byte samples 100 and 100 give -56, unlike the limiting in audioop_mul.
    int64_t v =
        int64_t(get_sample(bytes(cp1), size, i * size)) + get_sample(bytes(cp2), size, i * size);
    put_sample(out_bytes(rv), size, i * size, v);
  }
  return rv;
}

// Adds a constant to each sample and wraps. A bias of 128 on 1-byte samples maps -128..127 onto
// the unsigned bytes 0..255.
Ref<> audioop_bias(Object*, Object* args) {
  const char* cp;
  int len, size, bias;
  if (!getargs(args, "(s#ii)", &cp, &len, &size, &bias)) return nullptr;
  if (!check_size(size)) return nullptr;
  int64_t n = len / size;
  Ref<> rv = new_bytes(n * size);
  if (!rv) return nullptr;
  for (int64_t i = 0; i < n; ++i)
    put_sample(out_bytes(rv), size, i * size,
               int64_t(get_sample(bytes(cp), size, i * size)) + bias);
  return rv;
}

Ref<> audioop_reverse(Object*, Object* args) {
  const char* cp;
  int len, size;
  if (!get_fragment(args, &cp, &len, &size)) return nullptr;
  int64_t n = len / size;
  Ref<> rv = new_bytes(n * size);
  if (!rv) return nullptr;
  for (int64_t i = 0; i < n; ++i) {
    int32_t v = to16(get_sample(bytes(cp), size, i * size), size);
    // Sample i goes to the mirrored position, while the bytes inside each sample keep their order.
    put_sample(out_bytes(rv), size, (n - 1 - i) * size, from16(v, size));
  }
  return rv;
}

// Changes the sample width by way of 16 bits: a 1-byte 5 becomes 1280 in 2 bytes. Going from 4
// bytes to 4 clears the low 16 bits.
Ref<> audioop_lin2lin(Object*, Object* args) {
  const char* cp;
  int len, size, size2;
  if (!getargs(args, "(s#ii)", &cp, &len, &size, &size2)) return nullptr;
  if (!check_size(size) || !check_size(size2)) return nullptr;
  int64_t n = len / size;
  Ref<> rv = new_bytes(n * size2);
  if (!rv) return nullptr;
  for (int64_t i = 0; i < n; ++i) {
    int32_t v = to16(get_sample(bytes(cp), size, i * size), size);
    put_sample(out_bytes(rv), size2, i * size2, from16(v, size2));
  }
  return rv;
}

// G.711 u-law.
const int ULAW_BIAS = 132;
// Together with the bias this gives 32767, so a biased sample fits 15 bits and its shift by 7
// stays within the 256-entry table.
const int ULAW_CLIP = 32635;

// Encodes a 16-bit sample as inverted sign, 3-bit exponent and 4-bit mantissa. Callers pass values
// through to16 first, as the sign test below assumes that range.
uchar ulaw_encode(int sample) {
  static const uchar exponent_table[256] = {
      0, 0, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
      4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
      5, 5, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
      6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
      6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
      7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
      7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
      7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
      7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  // For a negative 16-bit value the shift brings the sign down to bit 7, exactly where the code
  // keeps it.
  int sign = (sample >> 8) & 0x80;
  if (sign) sample = -sample;
  // Applied after negation, so it also covers -32768, whose magnitude 32768 exceeds the 16-bit
  // maximum.
  if (sample > ULAW_CLIP) sample = ULAW_CLIP;
  sample += ULAW_BIAS;
  int exponent = exponent_table[(sample >> 7) & 0xff];
  int mantissa = (sample >> (exponent + 3)) & 0x0f;
  uchar code = static_cast<uchar>(~(sign | (exponent << 4) | mantissa));
  // An all-zero code, which the largest negative samples produce, is replaced with 0x02.
  if (code == 0) code = 0x02;
  return code;
}

// Reverses the steps of ulaw_encode. Code 0xCE inverts to 0x31: exponent 3 and mantissa 1 give ((8
// + 132) << 3) - 132 = 988.
int ulaw_decode(uchar code) {
  int u = ~code & 0xff;
  int sign = u & 0x80;
  int exponent = (u >> 4) & 0x07;
  int mantissa = u & 0x0f;
  int sample = (((mantissa << 3) + ULAW_BIAS) << exponent) - ULAW_BIAS;
  return sign ? -sample : sample;
}

Ref<> audioop_lin2ulaw(Object*, Object* args) {
  const char* cp;
  int len, size;
  if (!get_fragment(args, &cp, &len, &size)) return nullptr;
  int64_t n = len / size;
  Ref<> rv = new_bytes(n);
  if (!rv) return nullptr;
  for (int64_t i = 0; i < n; ++i)
    out_bytes(rv)[i] = ulaw_encode(to16(get_sample(bytes(cp), size, i * size), size));
  return rv;
}

Ref<> audioop_ulaw2lin(Object*, Object* args) {
  const char* cp;
  int len, size;
  if (!get_fragment(args, &cp, &len, &size)) return nullptr;
  // Each input byte is one code and grows to size bytes; here size is the width of the output
  // samples.
  Ref<> rv = new_bytes(int64_t(len) * size);
  if (!rv) return nullptr;
  for (int64_t i = 0; i < len; ++i)
    put_sample(out_bytes(rv), size, i * size, from16(ulaw_decode(bytes(cp)[i]), size));
  return rv;
}

// IMA (DVI) ADPCM.
const int ADPCM_INDEX[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};
// Step sizes for indices 0 to 88, the range clamp_index enforces.
const int ADPCM_STEP[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,   21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,   73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,  253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,  876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749, 3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493, 10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

/// Limits a predicted value to 16 bits and a step index to the step table.
inline int clamp16(int v) { return v < -32768 ? -32768 : v > 32767 ? 32767 : v; }
// The upper limit is the last index of ADPCM_STEP and has to change with the table's length.
inline int clamp_index(int i) { return i < 0 ? 0 : i > 88 ? 88 : i; }

/// Reads an ADPCM state: None, or (previous value, index).  Values out of
/// range are clamped so the step table is never indexed outside.
bool get_adpcm_state(Object* state, int* valpred, int* index) {
  *valpred = 0;
  *index = 0;
  // None leaves the zeros set above, which is the state for the start of a stream.
  if (state != None && !getargs(state, "(ii)", valpred, index)) return false;
  *valpred = clamp16(*valpred);
  *index = clamp_index(*index);
  return true;
}

// Packs each sample into a 4-bit code for its difference from a running prediction. The final
// prediction and index are returned with the data, so the next fragment can carry on from them.
Ref<> audioop_lin2adpcm(Object*, Object* args) {
  const char* cp;
  int len, size;
  Object* state;
  if (!getargs(args, "(s#iO)", &cp, &len, &size, &state)) return nullptr;
  if (!check_size(size)) return nullptr;
  int valpred, index;
  if (!get_adpcm_state(state, &valpred, &index)) return nullptr;
  int64_t n = len / size;
  // Two codes share a byte, so 5 samples give 2 bytes; the fifth updates the state while its code
  // stays in pending.
  Ref<> rv = new_bytes(n / 2);
  if (!rv) return nullptr;
  uchar* out = out_bytes(rv);
  int step = ADPCM_STEP[index];
  bool high = true;
  int pending = 0;
  int64_t k = 0;
  for (int64_t i = 0; i < n; ++i) {
    int val = to16(get_sample(bytes(cp), size, i * size), size);
    int diff = val - valpred;
    int sign = diff < 0 ? 8 : 0;
    if (sign) diff = -diff;
    int delta = 0;
    // Starts at an eighth of the step and gathers the same shares of the step the decoder will
    // add, so both sides reach the same prediction.
    int vpdiff = step >> 3;
    // Divides by successive halves of the step. From a fresh state (step 7) a sample of 10 leaves
    // 3 after the step and 0 after the half, giving code 6, prediction 10 and new index 6.
    if (diff >= step) {
      delta = 4;
      diff -= step;
      vpdiff += step;
    }
    int half = step >> 1;
    if (diff >= half) {
      delta |= 2;
      diff -= half;
      vpdiff += half;
    }
    int quarter = half >> 1;
    if (diff >= quarter) {
      delta |= 1;
      vpdiff += quarter;
    }
    // The prediction follows the decoded value, not the input sample, so coding errors do not
    // build up between encoder and decoder.
    valpred = clamp16(valpred + (sign ? -vpdiff : vpdiff));
    delta |= sign;
    index = clamp_index(index + ADPCM_INDEX[delta]);
    step = ADPCM_STEP[index];
    // The first code of a pair waits for the second; a byte is stored only when both are known.
    if (high) {
      pending = (delta << 4) & 0xf0;
    } else {
      out[k++] = static_cast<uchar>(pending | (delta & 0x0f));
    }
    high = !high;
  }
  return mkvalue("(O(ii))", rv.get(), valpred, index);
}

// Rebuilds samples from 4-bit codes. It must repeat the encoder's prediction, index and clamping
// steps exactly, or the two drift apart.
Ref<> audioop_adpcm2lin(Object*, Object* args) {
  const char* cp;
  int len, size;
  Object* state;
  if (!getargs(args, "(s#iO)", &cp, &len, &size, &state)) return nullptr;
  if (!check_size(size)) return nullptr;
  int valpred, index;
  if (!get_adpcm_state(state, &valpred, &index)) return nullptr;
  // Every byte holds two codes, so the output has twice as many samples as the input has bytes.
  int64_t n = int64_t(len) * 2;
  Ref<> rv = new_bytes(n * size);
  if (!rv) return nullptr;
  uchar* out = out_bytes(rv);
  int step = ADPCM_STEP[index];
  for (int64_t i = 0; i < n; ++i) {
    uchar b = bytes(cp)[i / 2];
    // Even samples come from the high four bits and odd ones from the low, matching the order in
    // which the encoder packs them.
    int delta = (i & 1) ? (b & 0x0f) : ((b >> 4) & 0x0f);
    // The index moves on already, but step keeps its old value until the difference is rebuilt, as
    // the encoder used the old step for this code.
    index = clamp_index(index + ADPCM_INDEX[delta]);
    int sign = delta & 8;
    delta &= 7;
    // Sums the shares of the step named by the code bits. Code 6 with step 7 gives 0 + 7 + 3 = 10,
    // the encoder's value.
    int vpdiff = step >> 3;
    if (delta & 4) vpdiff += step;
    if (delta & 2) vpdiff += step >> 1;
    if (delta & 1) vpdiff += step >> 2;
    valpred = clamp16(valpred + (sign ? -vpdiff : vpdiff));
    step = ADPCM_STEP[index];
    put_sample(out, size, i * size, from16(valpred, size));
  }
  return mkvalue("(O(ii))", rv.get(), valpred, index);
}

// Script names of the operations; init_audioop hands the table to init_module.
const MethodEntry audioop_methods[] = {
    {"max", audioop_max, 0, nullptr},
    {"minmax", audioop_minmax, 0, nullptr},
    {"avg", audioop_avg, 0, nullptr},
    {"maxpp", audioop_maxpp, 0, nullptr},
    {"avgpp", audioop_avgpp, 0, nullptr},
    {"rms", audioop_rms, 0, nullptr},
    {"findfit", audioop_findfit, 0, nullptr},
    {"findmax", audioop_findmax, 0, nullptr},
    {"findfactor", audioop_findfactor, 0, nullptr},
    {"cross", audioop_cross, 0, nullptr},
    {"mul", audioop_mul, 0, nullptr},
    {"add", audioop_add, 0, nullptr},
    {"bias", audioop_bias, 0, nullptr},
    {"ulaw2lin", audioop_ulaw2lin, 0, nullptr},
    {"lin2ulaw", audioop_lin2ulaw, 0, nullptr},
    {"lin2lin", audioop_lin2lin, 0, nullptr},
    {"adpcm2lin", audioop_adpcm2lin, 0, nullptr},
    {"lin2adpcm", audioop_lin2adpcm, 0, nullptr},
    {"tomono", audioop_tomono, 0, nullptr},
    {"tostereo", audioop_tostereo, 0, nullptr},
    {"getsample", audioop_getsample, 0, nullptr},
    {"reverse", audioop_reverse, 0, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void init_audioop() {
  Object* m = init_module("audioop", audioop_methods, nullptr, nullptr, API_VERSION);
  Object* d = module_dict(m);
  // A repeated call keeps the first error object, so handlers that already hold it still refer to
  // the one audio_error raises.
  if (!AudioopError) {
    Ref<> e = make_string_from_text("audioop.error");
    if (!e) fatal_error("can't define audioop.error");
    // Ownership moves to the global, which keeps the string alive after e goes out of scope.
    AudioopError = e.release();
  }
  if (dict_set_text(d, "error", AudioopError) != 0) fatal_error("can't define audioop.error");
}

}  // namespace quelm
