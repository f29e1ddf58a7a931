// Long integers: sign-and-magnitude numbers with base-2^15 digits.
//
// Every result is normalised (no leading zero digits; zero has size 0).
// The magnitude routines work on plain digit arrays; the object routines
// wrap them, apply signs and normalise.  Multiplication switches to
// Karatsuba above KARATSUBA_CUTOFF digits and conversion to and from text
// works on chunks of several output digits, so numbers of tens of
// thousands of digits stay quick.  Loops that can run long give pending
// signal handlers a chance through `long_tick` about every 100 steps.
#include "objects/longobject.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/error.h"
#include "core/memory.h"
#include "eval/periodic.h"
#include "objects/floatobject.h"
#include "objects/intobject.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"

namespace quelm {

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// The fixed part of a long, up to its first digit. LongType pairs this basic size with an item
// size of one digit, so a long of n digits is sized as header plus n digits with no padding
// counted twice.
constexpr int LONG_HEADER_SIZE = static_cast<int>(offsetof(LongObject, digits));
#pragma GCC diagnostic pop

// Compared with the shorter operand in mul_mag. Below it the school method runs, so the recursive
// halving stops once a piece is shorter than 48 digits.
constexpr int64_t KARATSUBA_CUTOFF = 48;
// The digit count lives in a signed 32-bit size whose sign is the sign of the number, so 2^31 - 1
// is the largest count that can also be negated.
constexpr int64_t MAX_DIGITS = 0x7fffffff;

// Process-wide interrupt ticker shared by the long-running loops.
int32_t long_ticker = 0;

/// One outer step of a long loop.  False (with the handler's exception set)
/// when a pending signal handler raised.  Queued native calls run too, so
/// that a termination request is honoured during a long computation.
inline bool long_tick() {
  // The counter starts at 0, so the very first step runs the periodic work. After that it counts
  // from 100 down through 0, and the next step runs it again. The count carries over between
  // calls, so many short operations also reach it.
  if (--long_ticker < 0) [[unlikely]] {
    long_ticker = 100;
    if (periodic_work() != 0) return false;
  }
  return true;
}

inline LongObject* as_long(Object* o) { return static_cast<LongObject*>(o); }
// Widened to 64 bits before negating, so sums such as na + nb + 1 in the callers can't overflow
// either.
inline int64_t abs_size(Object* o) {
  int64_t s = as_long(o)->size;
  return s < 0 ? -s : s;
}

/// A scratch digit buffer owned by a scope (mem_* memory).
class DigitBuffer {
 public:
  DigitBuffer() = default;
  ~DigitBuffer() { mem_free(p_); }
  DigitBuffer(const DigitBuffer&) = delete;
  DigitBuffer& operator=(const DigitBuffer&) = delete;
  /// Allocates n zeroed digits; false with MemoryError set.
  bool alloc(int64_t n) {
    // Frees the earlier array first, so a buffer can be allocated again; its old digits are lost
    // even when the new request fails.
    mem_free(p_);
    // A request for no digits still gets one, so a null pointer here means failure and not an
    // empty block.
    p_ = static_cast<digit*>(mem_alloc(static_cast<size_t>(n > 0 ? n : 1) * sizeof(digit)));
    if (!p_) {
      error_no_memory();
      return false;
    }
    std::memset(p_, 0, static_cast<size_t>(n > 0 ? n : 1) * sizeof(digit));
    return true;
  }
  digit* get() const { return p_; }

 private:
  digit* p_ = nullptr;
};

// ---------------------------------------------------------------------------
// Magnitude routines on digit arrays.

inline int64_t trimmed(const digit* a, int64_t n) {
  while (n > 0 && a[n - 1] == 0) --n;
  return n;
}

/// z[0..nz) += a[0..na) with na <= nz; returns the carry out of z.
digit add_into(digit* z, int64_t nz, const digit* a, int64_t na) {
  // Each step adds two digits and a carry of at most 1, so the sum stays below 2^16 and the next
  // carry is again 0 or 1.
  twodigits carry = 0;
  int64_t i = 0;
  for (; i < na; ++i) {
    carry += twodigits(z[i]) + a[i];
    z[i] = digit(carry & LONG_MASK);
    carry >>= LONG_SHIFT;
  }
  // Past the end of a, only the carry is left to move up. The loop stops as soon as it is
  // absorbed, so adding a short number to a long one doesn't walk the whole of z.
  for (; carry && i < nz; ++i) {
    carry += z[i];
    z[i] = digit(carry & LONG_MASK);
    carry >>= LONG_SHIFT;
  }
  return digit(carry);
}

/// z[0..nz) -= a[0..na) with na <= nz; returns the borrow out of z (0 or 1).
digit sub_from(digit* z, int64_t nz, const digit* a, int64_t na) {
  twodigits borrow = 0;
  int64_t i = 0;
  for (; i < na; ++i) {
    // A negative difference wraps round; its low 15 bits are the right digit and bit 15 tells that
    // a borrow is due. For 0 - 1 the digit becomes 32767 and the borrow 1.
    borrow = twodigits(z[i]) - a[i] - borrow;
    z[i] = digit(borrow & LONG_MASK);
    borrow = (borrow >> LONG_SHIFT) & 1;
  }
  for (; borrow && i < nz; ++i) {
    borrow = twodigits(z[i]) - borrow;
    z[i] = digit(borrow & LONG_MASK);
    borrow = (borrow >> LONG_SHIFT) & 1;
  }
  return digit(borrow);
}

/// Schoolbook product into out[0..na+nb), which it overwrites.
void mul_school(const digit* a, int64_t na, const digit* b, int64_t nb, digit* out) {
  // The rows below add into out, so it has to start as zero. It must not overlap a or b, which are
  // still read while it is written.
  std::memset(out, 0, static_cast<size_t>(na + nb) * sizeof(digit));
  for (int64_t i = 0; i < na; ++i) {
    twodigits f = a[i];
    if (f == 0) continue;
    twodigits carry = 0;
    digit* z = out + i;
    for (int64_t j = 0; j < nb; ++j) {
      // At its largest this is (2^15 - 1)^2 plus two values of 2^15 - 1, which is 2^30 - 1. It
      // fits in 32 bits and leaves a carry below 2^15.
      carry += twodigits(z[j]) + f * b[j];
      z[j] = digit(carry & LONG_MASK);
      carry >>= LONG_SHIFT;
    }
    // Has no bound but the carry. Earlier rows reached at most out[i + nb - 1], so z[nb] is still
    // zero here, takes the whole carry, and the loop ends after one round.
    for (int64_t j = nb; carry; ++j) {
      carry += z[j];
      z[j] = digit(carry & LONG_MASK);
      carry >>= LONG_SHIFT;
    }
  }
}

/// Product of magnitudes into out[0..na+nb), which it overwrites.  False
/// with an error set (memory, or a signal handler that raised).
bool mul_mag(const digit* a, int64_t na, const digit* b, int64_t nb, digit* out) {
  // From here on a is the shorter operand, which lets the tests below look at na alone.
  // Multiplication commutes, so the product is unchanged.
  if (na > nb) {
    std::swap(a, b);
    std::swap(na, nb);
  }
  if (na == 0) {
    std::memset(out, 0, static_cast<size_t>(nb) * sizeof(digit));
    return true;
  }
  if (na < KARATSUBA_CUTOFF) {
    // One tick per row of the schoolbook product.
    for (int64_t i = 0; i < na; i += 1)
      if (!long_tick()) return false;
    // The ticks are taken before the product and not within it, so a raising handler stops the
    // work before out is touched.
    mul_school(a, na, b, nb, out);
    return true;
  }
  if (2 * na <= nb) {
    // Unbalanced: multiply a by na-digit slices of b and add them up.
    std::memset(out, 0, static_cast<size_t>(na + nb) * sizeof(digit));
    // One buffer serves every slice: a slice has at most na digits, so a partial product has at
    // most 2 * na, and mul_mag overwrites just the na + nc digits that are then added.
    DigitBuffer tmp;
    if (!tmp.alloc(2 * na)) return false;
    for (int64_t off = 0; off < nb; off += na) {
      int64_t chunk = nb - off < na ? nb - off : na;
      // Slices cut from the middle of b can have zero top digits. Trimming them saves work and
      // lets an all-zero slice be skipped.
      int64_t nc = trimmed(b + off, chunk);
      if (nc == 0) continue;
      if (!mul_mag(a, na, b + off, nc, tmp.get())) return false;
      // The target runs to the end of out, not to the end of the slice, so that a carry can travel
      // on into the higher digits.
      add_into(out + off, na + nb - off, tmp.get(), na + nc);
    }
    return true;
  }
  // Karatsuba: a = ah*B^s + al, b = bh*B^s + bl with s = nb / 2 (na > s).
  int64_t s = nb / 2;
  const digit* al = a;
  // The low half may end in zero digits and is trimmed, even down to nothing. The high halves need
  // no trimming when the operands are normalised, since they keep the top digit.
  int64_t nal = trimmed(a, s);
  const digit* ah = a + s;
  int64_t nah = na - s;
  const digit* bl = b;
  int64_t nbl = trimmed(b, s);
  const digit* bh = b + s;
  int64_t nbh = nb - s;
  int64_t nout = na + nb;
  // The low product writes just nal + nbl digits, which can be fewer than the 2 * s set aside for
  // it. The gap must read as zero in the sums below.
  std::memset(out, 0, static_cast<size_t>(nout) * sizeof(digit));
  // z0 = al*bl at out[0..2s), z2 = ah*bh at out[2s..).
  if (!mul_mag(al, nal, bl, nbl, out)) return false;
  if (!mul_mag(ah, nah, bh, nbh, out + 2 * s)) return false;
  // t1 = al + ah, t2 = bl + bh.
  int64_t n1 = (nal > nah ? nal : nah) + 1;
  // The extra digit takes the carry of the half sums, so add_into's returned carry can be ignored
  // for both.
  int64_t n2 = (nbl > nbh ? nbl : nbh) + 1;
  DigitBuffer t1, t2, z1;
  if (!t1.alloc(n1) || !t2.alloc(n2) || !z1.alloc(n1 + n2)) return false;
  // Three products replace four. In base 10 with s = 1, 12 * 34 gives z0 = 2 * 4 = 8 and z2 = 1 *
  // 3 = 3. The half sums give 3 * 7 = 21, and 21 - 8 - 3 = 10 is the middle part: 300 + 100 + 8 =
  // 408.
  std::memcpy(t1.get(), ah, static_cast<size_t>(nah) * sizeof(digit));
  add_into(t1.get(), n1, al, nal);
  std::memcpy(t2.get(), bh, static_cast<size_t>(nbh) * sizeof(digit));
  add_into(t2.get(), n2, bl, nbl);
  int64_t m1 = trimmed(t1.get(), n1), m2 = trimmed(t2.get(), n2);
  if (!mul_mag(t1.get(), m1, t2.get(), m2, z1.get())) return false;
  int64_t nz1 = n1 + n2;
  // z1 = t1*t2 - z0 - z2 (never negative).
  sub_from(z1.get(), nz1, out, trimmed(out, 2 * s));
  sub_from(z1.get(), nz1, out + 2 * s, trimmed(out + 2 * s, nout - 2 * s));
  // Must come after both subtractions, because out still holds z0 and z2 as separate parts until
  // this line overlaps them. The trimmed length is needed as z1 has spare top digits that could
  // reach past the end of out.
  add_into(out + s, nout - s, z1.get(), trimmed(z1.get(), nz1));
  return true;
}

/// a[0..n) * m + add into z[0..n] (n + 1 digits); m and add are < 2^32.
void muladd_mag(const digit* a, int64_t n, uint32_t m, uint32_t add, digit* z) {
  // The running value stays well inside 64 bits: a digit times m is below 2^47. Each a[i] is read
  // before z[i] is written, so z may be the same array as a.
  uint64_t carry = add;
  for (int64_t i = 0; i < n; ++i) {
    carry += uint64_t(a[i]) * m;
    z[i] = digit(carry & LONG_MASK);
    carry >>= LONG_SHIFT;
  }
  // The caller sizes z so the carry fits the remaining digits.
  for (int64_t i = n; carry; ++i) {
    // A factor below 2^15 spills into one digit at most, but one near 2^31 can need three. Digits
    // above the last carry are left untouched, so callers hand in an array that is zero there.
    z[i] = digit(carry & LONG_MASK);
    carry >>= LONG_SHIFT;
  }
}

/// a[0..n) / d into q[0..n) (may alias a); returns the remainder.  d < 2^15.
digit divrem1_mag(const digit* a, int64_t n, digit d, digit* q) {
  twodigits rem = 0;
  for (int64_t i = n - 1; i >= 0; --i) {
    // The remainder is smaller than d, so this two-digit value divided by d fits one digit.
    // Dividing the digits {5, 1}, which is 32773, by 10 gives 0 remainder 1, then 32773 / 10 =
    // 3277 remainder 3.
    rem = (rem << LONG_SHIFT) | a[i];
    digit hi = digit(rem / d);
    rem -= twodigits(hi) * d;
    q[i] = hi;
  }
  return digit(rem);
}

/// Compares magnitudes of equal-or-different length (both trimmed).
int cmp_mag(const digit* a, int64_t na, const digit* b, int64_t nb) {
  // The longer number is the larger one only because neither has leading zero digits; an untrimmed
  // operand would give a wrong answer here.
  if (na != nb) return na < nb ? -1 : 1;
  for (int64_t i = na - 1; i >= 0; --i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

// ---------------------------------------------------------------------------
// Object helpers.

Ref<> finish(Ref<LongObject> z) {
  // A null from a failed allocation passes through with its error still set, so callers can return
  // finish(...) without a check of their own.
  if (!z) return nullptr;
  long_normalize(z.get());
  return Ref<>(std::move(z));
}

// A fresh object with the same digits and sign. Callers change the sign of the copy, which they
// couldn't do on an operand that others may share.
Ref<LongObject> copy_long(Object* a) {
  int64_t n = abs_size(a);
  Ref<LongObject> z = make_long(n);
  if (!z) return z;
  std::memcpy(z->digits, long_digits(a), static_cast<size_t>(n) * sizeof(digit));
  z->size = as_long(a)->size;
  return z;
}

/// |a| + |b| as a positive long.
Ref<LongObject> x_add(Object* a, Object* b) {
  int64_t na = abs_size(a), nb = abs_size(b);
  if (na < nb) {
    std::swap(a, b);
    std::swap(na, nb);
  }
  Ref<LongObject> z = make_long(na + 1);
  if (!z) return z;
  std::memcpy(z->digits, long_digits(a), static_cast<size_t>(na) * sizeof(digit));
  // The copy fills na digits and add_into adds to what it finds, so the extra top digit for the
  // carry has to be cleared by hand.
  z->digits[na] = 0;
  add_into(z->digits, na + 1, long_digits(b), nb);
  long_normalize(z.get());
  return z;
}

/// |a| - |b|, signed.
Ref<LongObject> x_sub(Object* a, Object* b) {
  int64_t na = abs_size(a), nb = abs_size(b);
  // Comparing first lets the smaller magnitude be taken from the larger, so sub_from ends without
  // a borrow. Equal magnitudes leave here as zero, with no sign to settle.
  int c = cmp_mag(long_digits(a), na, long_digits(b), nb);
  if (c == 0) return make_long(0);
  bool negate = false;
  if (c < 0) {
    std::swap(a, b);
    std::swap(na, nb);
    negate = true;
  }
  Ref<LongObject> z = make_long(na);
  if (!z) return z;
  std::memcpy(z->digits, long_digits(a), static_cast<size_t>(na) * sizeof(digit));
  sub_from(z->digits, na, long_digits(b), nb);
  // Close operands cancel their top digits: 32768 - 1 starts with two digits and ends with one.
  // The length must be corrected before the sign is put on.
  long_normalize(z.get());
  if (negate) z->size = -z->size;
  return z;
}

/// |a| * |b| as a positive long.
Ref<LongObject> x_mul(Object* a, Object* b) {
  int64_t na = abs_size(a), nb = abs_size(b);
  Ref<LongObject> z = make_long(na + nb);
  if (!z) return z;
  if (!mul_mag(long_digits(a), na, long_digits(b), nb, z->digits)) return nullptr;
  long_normalize(z.get());
  return z;
}

/// Truncating division of magnitudes, |a| >= |b|, |b| has 2+ digits (Knuth).
bool x_divrem(Object* a, Object* b, Ref<LongObject>* pq, Ref<LongObject>* pr) {
  int64_t na = abs_size(a), nw = abs_size(b);
  // Scales both operands so that the divisor's top digit is at least half the base, which keeps
  // the quotient estimates close. A top digit of 3 gives d = 32768 / 4 = 8192 and becomes at least
  // 24576. The quotient isn't changed; the remainder comes out d times too large.
  digit d = digit(LONG_BASE / (twodigits(long_digits(b)[nw - 1]) + 1));
  DigitBuffer vbuf, wbuf;
  if (!vbuf.alloc(na + 1) || !wbuf.alloc(nw + 1)) return false;
  digit* v = vbuf.get();
  digit* w = wbuf.get();
  // The scaled dividend may spill into one more digit, v[na], which the first round needs even
  // when it is zero. The scaled divisor keeps its nw digits.
  muladd_mag(long_digits(a), na, d, 0, v);
  muladd_mag(long_digits(b), nw, d, 0, w);
  int64_t nq = na - nw + 1;
  Ref<LongObject> q = make_long(nq);
  if (!q) return false;
  // Reading w[nw - 2] is why one-digit divisors are handled in long_divrem instead.
  const twodigits wtop = w[nw - 1], wsecond = w[nw - 2];
  // Each round settles one quotient digit, the highest first, by looking at v[j - nw .. j]. For na
  // = 5 and nw = 2, j runs from 5 to 2 and fills quotient digits 3 to 0.
  for (int64_t j = na; j >= nw; --j) {
    if (!long_tick()) return false;
    twodigits vj = v[j];
    twodigits top2 = (vj << LONG_SHIFT) | v[j - 1];
    // When the top digits are equal the division would give the base or more, which is no digit,
    // so the largest digit is taken as the estimate.
    twodigits qd = vj == wtop ? LONG_MASK : top2 / wtop;
    // Lower the estimate while the second divisor digit shows it too big.
    while (true) {
      uint64_t rest = uint64_t(top2) - uint64_t(qd) * wtop;
      // Once the rest has reached a full digit, the test below can't show the estimate too big;
      // leaving here also keeps the shift below small.
      if (rest >= LONG_BASE) break;
      if (uint64_t(wsecond) * qd <= ((rest << LONG_SHIFT) | v[j - 2])) break;
      --qd;
    }
    // v[j-nw .. j] -= qd * w.
    int64_t k = j - nw;
    int64_t borrow = 0;
    uint64_t carry = 0;
    for (int64_t i = 0; i < nw; ++i) {
      carry += uint64_t(qd) * w[i];
      // The low digit of the product and the borrow are both taken off, so t is at least -32768.
      // Its arithmetic shift by 15 then yields 0 or -1 and nothing lower.
      int64_t t = int64_t(v[k + i]) - int64_t(carry & LONG_MASK) + borrow;
      carry >>= LONG_SHIFT;
      v[k + i] = digit(t & LONG_MASK);
      borrow = t >> LONG_SHIFT;  // 0 or -1
    }
    int64_t t = int64_t(v[j]) - int64_t(carry) + borrow;
    v[j] = digit(t & LONG_MASK);
    borrow = t >> LONG_SHIFT;
    if (borrow < 0) {
      // The estimate was one too big: add the divisor back once.
      twodigits c = 0;
      for (int64_t i = 0; i < nw; ++i) {
        c += twodigits(v[k + i]) + w[i];
        v[k + i] = digit(c & LONG_MASK);
        c >>= LONG_SHIFT;
      }
      // The carry out of the addition cancels the borrow held in this digit, so the masked sum is
      // zero again and the partial remainder is once more below the divisor.
      v[j] = digit((v[j] + c) & LONG_MASK);
      --qd;
    }
    q->digits[k] = digit(qd);
  }
  long_normalize(q.get());
  Ref<LongObject> r = make_long(nw);
  if (!r) return false;
  // What is left in the low nw digits of v is the remainder times d, so dividing by d is exact and
  // undoes the scaling.
  divrem1_mag(v, nw, d, r->digits);
  long_normalize(r.get());
  *pq = std::move(q);
  *pr = std::move(r);
  return true;
}

/// Truncating quotient and remainder with the signs of the operands.
bool long_divrem(Object* a, Object* b, Ref<LongObject>* pq, Ref<LongObject>* pr) {
  int64_t na = abs_size(a), nb = abs_size(b);
  if (nb == 0) {
    error_set_text(ZeroDivisionError, "long division or modulo");
    return false;
  }
  Ref<LongObject> q, r;
  // Also takes in a zero dividend. The quotient is 0 and the remainder is a itself, copied with
  // its sign, so the sign step at the end isn't needed on this path.
  if (cmp_mag(long_digits(a), na, long_digits(b), nb) < 0) {
    q = make_long(0);
    if (!q) return false;
    r = copy_long(a);
    if (!r) return false;
    *pq = std::move(q);
    *pr = std::move(r);
    return true;
  }
  if (nb == 1) {
    q = make_long(na);
    if (!q) return false;
    digit rem = divrem1_mag(long_digits(a), na, long_digits(b)[0], q->digits);
    long_normalize(q.get());
    r = make_long(1);
    if (!r) return false;
    r->digits[0] = rem;
    long_normalize(r.get());
  } else if (!x_divrem(a, b, &q, &r)) {
    return false;
  }
  // Rounds toward zero: -7 by 2 gives quotient -3 and remainder -1, the remainder following the
  // sign of a. A zero quotient or remainder has size 0, which negation leaves alone.
  if ((long_size(a) < 0) != (long_size(b) < 0)) q->size = -q->size;
  if (long_size(a) < 0) r->size = -r->size;
  *pq = std::move(q);
  *pr = std::move(r);
  return true;
}

/// Floor quotient and remainder (either output may be null).
bool l_divmod(Object* a, Object* b, Ref<>* pq, Ref<>* pr) {
  Ref<LongObject> q, r;
  if (!long_divrem(a, b, &q, &r)) return false;
  Ref<> qq(std::move(q)), rr(std::move(r));
  // Turns truncation into floor when a non-zero remainder and the divisor differ in sign. For -7
  // by 2, quotient -3 and remainder -1 become -4 and 1; for 7 by -2, -3 and 1 become -4 and -1.
  // Both still satisfy a = q * b + r.
  if ((long_size(rr) < 0 && long_size(b) > 0) || (long_size(rr) > 0 && long_size(b) < 0)) {
    rr = long_add(rr, b);
    if (!rr) return false;
    Ref<> one = long_from_int(1);
    if (!one) return false;
    qq = long_sub(qq, one);
    if (!qq) return false;
  }
  // Outputs are written only after every step has succeeded, so a failure leaves the caller's
  // references as they were.
  if (pq) *pq = std::move(qq);
  if (pr) *pr = std::move(rr);
  return true;
}

// ---------------------------------------------------------------------------
// Type slots.

void long_destroy(Object* o) { free_object(o); }

int long_compare_slot(Object* a, Object* b) { return long_compare(a, b); }

Ref<> long_repr(Object* o) { return long_to_text(o, 10); }

int32_t long_hash_slot(Object* o) { return long_hash(o); }

Ref<> l_add(Object* a, Object* b) { return long_add(a, b); }
Ref<> l_sub(Object* a, Object* b) { return long_sub(a, b); }
Ref<> l_mul(Object* a, Object* b) { return long_mul(a, b); }
Ref<> l_div(Object* a, Object* b) { return long_floordiv(a, b); }
Ref<> l_mod(Object* a, Object* b) { return long_mod(a, b); }

Ref<> l_divmod_slot(Object* a, Object* b) {
  Ref<> q, r;
  if (!l_divmod(a, b, &q, &r)) return nullptr;
  Ref<> t = make_tuple(2);
  if (!t) return nullptr;
  tuple_set(t, 0, std::move(q));
  tuple_set(t, 1, std::move(r));
  return t;
}

/// x mod m (floor) when m is given, else x itself.
Ref<> reduce(Ref<> x, Object* m) {
  // A null x is a failed step whose error is already set. Passing it on lets l_pow wrap each
  // product in reduce and check the result once.
  if (!m || !x) return x;
  return long_mod(x, m);
}

Ref<> l_pow(Object* a, Object* b, Object* c) {
  Ref<> mod_holder;
  Object* m = nullptr;
  if (c != None) {
    if (is_long(c)) {
      m = c;
    } else if (is_int(c)) {
      // The converted modulus is owned by mod_holder, since m is a bare pointer and has to stay
      // valid until the last reduction.
      mod_holder = long_from_int(int_value(c));
      if (!mod_holder) return nullptr;
      m = mod_holder;
    } else {
      error_bad_argument();
      return nullptr;
    }
  }
  if (!is_long(b)) {
    error_bad_argument();
    return nullptr;
  }
  if (long_size(b) < 0) {
    error_set_text(ValueError, "long integer to the negative power");
    return nullptr;
  }
  if (m && long_size(m) == 0) {
    error_set_text(ZeroDivisionError, "long division or modulo");
    return nullptr;
  }
  Ref<> z = long_from_int(1);
  if (!z) return nullptr;
  Ref<> base = newref(a);
  if (m) {
    // Reducing before the loop keeps every later product to about twice the length of the modulus,
    // however large the base was.
    base = reduce(std::move(base), m);
    if (!base) return nullptr;
  }
  int64_t nb = abs_size(b);
  const digit* bd = long_digits(b);
  // Reads the exponent from its lowest bit up, squaring the base at each bit and multiplying it in
  // where the bit is set. For 3 to the 5th, bits 1, 0, 1: z = 3, the base goes to 9 and 81, then z
  // = 3 * 81 = 243.
  for (int64_t i = 0; i < nb; ++i) {
    digit bi = bd[i];
    for (int j = 0; j < LONG_SHIFT; ++j) {
      if (bi & 1) {
        z = reduce(long_mul(z, base), m);
        if (!z) return nullptr;
      }
      bi >>= 1;
      // No set bits are left, so further squarings would be wasted, and without a modulus each of
      // them doubles the length of the base.
      if (bi == 0 && i + 1 == nb) break;
      base = reduce(long_mul(base, base), m);
      if (!base) return nullptr;
    }
  }
  // Needed when the loop multiplied nothing in: with exponent 0, z is still the plain 1, and 1 mod
  // 1 has to come out as 0.
  return reduce(std::move(z), m);
}

Ref<> l_neg(Object* a) {
  if (long_size(a) == 0) return newref(a);
  Ref<LongObject> z = copy_long(a);
  if (!z) return nullptr;
  z->size = -z->size;
  return Ref<>(std::move(z));
}

// Hands back the same object with one more reference; no digits are copied. l_abs, l_long and the
// zero case of l_neg do the same.
Ref<> l_pos(Object* a) { return newref(a); }

Ref<> l_abs(Object* a) {
  if (long_size(a) < 0) return l_neg(a);
  return newref(a);
}

int l_nonzero(Object* a) { return long_size(a) != 0; }

/// -(a + 1).
Ref<> l_invert(Object* a) {
  Ref<> one = long_from_int(1);
  if (!one) return nullptr;
  Ref<> t = long_add(a, one);
  if (!t) return nullptr;
  return l_neg(t);
}

Ref<> l_lshift(Object* a, Object* b) {
  int32_t n = long_to_int(b);
  // A result of -1 is ambiguous: with an error set the count didn't fit, without one it is a real
  // -1 and falls to the negative check below.
  if (n == -1 && error_current()) return nullptr;
  if (n < 0) {
    error_set_text(ValueError, "negative shift count");
    return nullptr;
  }
  if (n >= 32768) {
    error_set_text(ValueError, "outrageous left shift count");
    return nullptr;
  }
  // The shift splits into whole digits and leftover bits. For 3 << 16 that is one digit and one
  // bit: the result digits are {0, 6, 0}, which is 6 * 32768 = 196608, and the spare top zero is
  // dropped by finish.
  int64_t wordshift = n / LONG_SHIFT;
  int remshift = n % LONG_SHIFT;
  int64_t na = abs_size(a);
  if (na == 0) return newref(a);
  Ref<LongObject> z = make_long(na + wordshift + 1);
  if (!z) return nullptr;
  std::memset(z->digits, 0, static_cast<size_t>(wordshift) * sizeof(digit));
  twodigits accum = 0;
  const digit* ad = long_digits(a);
  for (int64_t i = 0; i < na; ++i) {
    accum |= twodigits(ad[i]) << remshift;
    z->digits[wordshift + i] = digit(accum & LONG_MASK);
    accum >>= LONG_SHIFT;
  }
  // Takes the bits pushed out of the top digit; there are at most 14 of them, so one extra digit
  // is enough.
  z->digits[wordshift + na] = digit(accum);
  if (long_size(a) < 0) z->size = -z->size;
  return finish(std::move(z));
}

Ref<> l_rshift(Object* a, Object* b) {
  int32_t n = long_to_int(b);
  if (n == -1 && error_current()) return nullptr;
  if (n < 0) {
    error_set_text(ValueError, "negative shift count");
    return nullptr;
  }
  if (long_size(a) < 0) {
    // ~((~a) >> n)
    Ref<> inv = l_invert(a);
    if (!inv) return nullptr;
    // Shifting the magnitude alone would round toward zero; going through the complement rounds
    // down. For -5 >> 1, ~(-5) = 4, 4 >> 1 = 2 and ~2 = -3. The complement isn't negative, so this
    // recursion goes one level deep.
    Ref<> sh = l_rshift(inv, b);
    if (!sh) return nullptr;
    return l_invert(sh);
  }
  int64_t na = abs_size(a);
  int64_t wordshift = n / LONG_SHIFT;
  int remshift = n % LONG_SHIFT;
  // All digits are shifted out. A zero operand, which has no digits, also ends here for every
  // count.
  if (wordshift >= na) return long_from_int(0);
  int64_t nz = na - wordshift;
  Ref<LongObject> z = make_long(nz);
  if (!z) return nullptr;
  const digit* ad = long_digits(a) + wordshift;
  for (int64_t i = 0; i < nz; ++i) {
    twodigits v = ad[i] >> remshift;
    // Fills the vacated high bits from the next digit. With remshift 0 the neighbour is shifted a
    // full 15 bits and the mask removes it, so whole-digit shifts need no separate case.
    if (i + 1 < nz) v |= (twodigits(ad[i + 1]) << (LONG_SHIFT - remshift)) & LONG_MASK;
    z->digits[i] = digit(v & LONG_MASK);
  }
  return finish(std::move(z));
}

/// Bitwise operation on the infinite two's-complement forms.
Ref<> l_bitwise(Object* a, char op, Object* b) {
  Ref<> ha, hb;
  digit maska = 0, maskb = 0;
  bool negz = false;
  // A negative operand is replaced by its complement, which isn't negative, plus a mask of ones. A
  // digit XORed with the mask is then the two's-complement digit, also for the endless ones above
  // the top.
  if (long_size(a) < 0) {
    ha = l_invert(a);
    if (!ha) return nullptr;
    a = ha;
    maska = LONG_MASK;
  }
  if (long_size(b) < 0) {
    hb = l_invert(b);
    if (!hb) return nullptr;
    b = hb;
    maskb = LONG_MASK;
  }
  // A negative result would have endless leading ones, so its complement is computed instead and
  // inverted at the end. The rewrites are x & y = ~(~x | ~y), x | y = ~(~x & ~y), and for XOR
  // flipping one side. For -6 | 3 this gives 5 & ~3 = 4, then ~4 = -5.
  switch (op) {
    case '^':
      if (maska != maskb) {
        maska ^= LONG_MASK;
        negz = true;
      }
      break;
    case '&':
      if (maska && maskb) {
        op = '|';
        maska ^= LONG_MASK;
        maskb ^= LONG_MASK;
        negz = true;
      }
      break;
    case '|':
      if (maska || maskb) {
        op = '&';
        maska ^= LONG_MASK;
        maskb ^= LONG_MASK;
        negz = true;
      }
      break;
  }
  int64_t na = abs_size(a), nb = abs_size(b);
  int64_t nz;
  // A mask that is still set means endless ones on that side, so an AND can be as long as the
  // other operand. Both masks can't be set here: the rewrites above leave at most one. Without a
  // mask the shorter operand decides.
  if (op == '&') {
    if (maska)
      nz = nb;
    else if (maskb)
      nz = na;
    else
      nz = na < nb ? na : nb;
  } else {
    nz = na > nb ? na : nb;
  }
  Ref<LongObject> z = make_long(nz);
  if (!z) return nullptr;
  const digit* ad = long_digits(a);
  const digit* bd = long_digits(b);
  for (int64_t i = 0; i < nz; ++i) {
    // Digits past the end of an operand count as zero before the mask is applied, which extends
    // both to the same length with the proper sign digits.
    digit x = digit((i < na ? ad[i] : 0) ^ maska);
    digit y = digit((i < nb ? bd[i] : 0) ^ maskb);
    switch (op) {
      case '&': z->digits[i] = x & y; break;
      case '|': z->digits[i] = x | y; break;
      default: z->digits[i] = x ^ y; break;
    }
  }
  Ref<> r = finish(std::move(z));
  if (!r || !negz) return r;
  return l_invert(r);
}

Ref<> l_and(Object* a, Object* b) { return l_bitwise(a, '&', b); }
Ref<> l_xor(Object* a, Object* b) { return l_bitwise(a, '^', b); }
Ref<> l_or(Object* a, Object* b) { return l_bitwise(a, '|', b); }

int l_coerce(Object** pv, Object** pw) {
  if (is_int(*pw)) {
    Ref<> w = long_from_int(int_value(*pw));
    if (!w) return -1;
    *pw = w.release();
    // On success both operands leave with a new reference, the converted one and this untouched
    // one, so the caller can release the two alike. A return of 1 means no conversion was made and
    // no references were taken.
    incref(*pv);
    return 0;
  }
  return 1;
}

Ref<> l_int(Object* a) {
  int32_t v = long_to_int(a);
  if (v == -1 && error_current()) return nullptr;
  return make_int(v);
}

Ref<> l_long(Object* a) { return newref(a); }

Ref<> l_float(Object* a) {
  double d = long_to_double(a);
  if (d == -1.0 && error_current()) return nullptr;
  return make_float(d);
}

Ref<> l_oct(Object* a) { return long_to_text(a, 8); }
Ref<> l_hex(Object* a) { return long_to_text(a, 16); }

const NumberOps long_as_number = {
    .nb_add = l_add,
    .nb_subtract = l_sub,
    .nb_multiply = l_mul,
    .nb_divide = l_div,
    .nb_remainder = l_mod,
    .nb_divmod = l_divmod_slot,
    .nb_power = l_pow,
    .nb_negative = l_neg,
    .nb_positive = l_pos,
    .nb_absolute = l_abs,
    .nb_nonzero = l_nonzero,
    .nb_invert = l_invert,
    .nb_lshift = l_lshift,
    .nb_rshift = l_rshift,
    .nb_and = l_and,
    .nb_xor = l_xor,
    .nb_or = l_or,
    .nb_coerce = l_coerce,
    .nb_int = l_int,
    .nb_long = l_long,
    .nb_float = l_float,
    .nb_oct = l_oct,
    .nb_hex = l_hex,
};

// ---------------------------------------------------------------------------
// Text conversion helpers.

inline int digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than any accepted base, so a scan that tests digit_value against the base stops at
  // every other character, the terminating NUL included.
  return 99;
}

inline bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

const char DIGIT_CHARS[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

/// One step of the conversion to base-`cb` words: words = words * 2^15 + c.
template <class Div>
inline void words_step(uint32_t* words, int64_t* nw, uint64_t carry, uint64_t cb, Div div) {
  int64_t n = *nw;
  for (int64_t j = 0; j < n; ++j) {
    // A word is below cb, so the carry out of each word stays below 2^15 and t fits easily in 64
    // bits. With cb = 10^9, feeding the digits 1 and 5 makes the word 1 and then 1 * 32768 + 5 =
    // 32773.
    uint64_t t = (uint64_t(words[j]) << LONG_SHIFT) + carry;
    carry = div(t);
    words[j] = static_cast<uint32_t>(t - carry * cb);
  }
  // A word is appended only for a non-zero carry, so the top word is never zero and long_to_text
  // can drop leading zeros by looking at that word alone.
  while (carry) {
    words[n++] = static_cast<uint32_t>(carry % cb);
    carry /= cb;
  }
  *nw = n;
}

/// The magnitude d[0..n) as base-CB words, least significant first.
template <uint32_t CB>
bool to_words(const digit* d, int64_t n, uint32_t* words, int64_t* nw) {
  for (int64_t i = n - 1; i >= 0; --i) {
    if (!long_tick()) return false;
    words_step(words, nw, d[i], CB, [](uint64_t t) { return t / CB; });
  }
  return true;
}

// The same conversion with a base known only at run time; to_words has its divisor fixed at
// compile time, which spares it a general division for each word.
bool to_words_any(const digit* d, int64_t n, uint32_t cb, uint32_t* words, int64_t* nw) {
  for (int64_t i = n - 1; i >= 0; --i) {
    if (!long_tick()) return false;
    words_step(words, nw, d[i], cb, [cb](uint64_t t) { return t / cb; });
  }
  return true;
}

}  // namespace

TypeObject LongType{{
    .name = "long int",
    .basic_size = LONG_HEADER_SIZE,
    .item_size = sizeof(digit),
    .destroy = long_destroy,
    .compare = long_compare_slot,
    .repr = long_repr,
    .number = &long_as_number,
    .hash = long_hash_slot,
}};

// ---------------------------------------------------------------------------
// Public interface.

Ref<LongObject> make_long(int64_t ndigits) {
  // A count out of range is reported as a memory error, so an oversized sum such as na + nb in
  // x_mul fails here before anything is written.
  if (ndigits < 0 || ndigits > MAX_DIGITS) {
    error_no_memory();
    return nullptr;
  }
  LongObject* z = alloc_var<LongObject>(&LongType, ndigits);
  return Ref<LongObject>::steal(z);
}

LongObject* long_normalize(LongObject* v) {
  int64_t n = v->size < 0 ? -int64_t(v->size) : v->size;
  int64_t m = trimmed(v->digits, n);
  // Changes the recorded length and keeps the sign; the block itself isn't resized. Running it on
  // a normalised number has no effect.
  if (m != n) v->size = static_cast<int32_t>(v->size < 0 ? -m : m);
  return v;
}

Ref<> long_from_int64(int64_t v) {
  // Negating as unsigned gives the right magnitude even for the lowest 64-bit value, whose
  // negation doesn't fit in int64_t.
  uint64_t mag = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
  int n = 0;
  for (uint64_t t = mag; t; t >>= LONG_SHIFT) ++n;
  Ref<LongObject> z = make_long(n);
  if (!z) return nullptr;
  for (int i = 0; i < n; ++i) {
    z->digits[i] = digit(mag & LONG_MASK);
    mag >>= LONG_SHIFT;
  }
  if (v < 0) z->size = -z->size;
  return Ref<>(std::move(z));
}

Ref<> long_from_int(int32_t v) { return long_from_int64(v); }
Ref<> long_from_unsigned(uint32_t v) { return long_from_int64(int64_t(v)); }

Ref<> long_from_double(double dval) {
  if (std::isnan(dval)) {
    error_set_text(ValueError, "float is not a number");
    return nullptr;
  }
  if (std::isinf(dval)) {
    error_set_text(OverflowError, "float too large to convert");
    return nullptr;
  }
  bool neg = dval < 0;
  // Working on the magnitude makes the conversion drop the fraction toward zero: -2.7 gives -2.
  if (neg) dval = -dval;
  int expo;
  double frac = std::frexp(dval, &expo);  // dval = frac * 2^expo, 0.5 <= frac < 1
  if (expo <= 0) return long_from_int(0);
  // For 40000, expo is 16, so there are two digits. The scaling below shifts frac by 1 to about
  // 1.2207: the top digit is 1, and the rest times 32768 is 7232, which gives 32768 + 7232 =
  // 40000.
  int64_t ndig = (expo - 1) / LONG_SHIFT + 1;
  Ref<LongObject> z = make_long(ndig);
  if (!z) return nullptr;
  frac = std::ldexp(frac, (expo - 1) % LONG_SHIFT + 1);
  for (int64_t i = ndig - 1; i >= 0; --i) {
    double bits = std::floor(frac);
    z->digits[i] = digit(static_cast<int32_t>(bits));
    frac -= bits;
    frac = std::ldexp(frac, LONG_SHIFT);
  }
  if (neg) z->size = -z->size;
  return finish(std::move(z));
}

int32_t long_to_int(Object* v) {
  if (!v || !is_long(v)) {
    error_bad_internal_call();
    return -1;
  }
  int64_t n = abs_size(v);
  uint64_t x = 0;
  const digit* d = long_digits(v);
  for (int64_t i = n - 1; i >= 0; --i) {
    x = (x << LONG_SHIFT) | d[i];
    // Testing after each digit keeps x from overflowing on long inputs. The test is on the
    // magnitude, so the accepted range is symmetric, from -(2^31 - 1) to 2^31 - 1.
    if (x >= (uint64_t(1) << 31)) {
      error_set_text(OverflowError, "long int too long to convert");
      return -1;
    }
  }
  int32_t r = static_cast<int32_t>(x);
  return long_size(v) < 0 ? -r : r;
}

uint32_t long_to_uint32_wrap(Object* v) {
  if (!v || !is_long(v)) {
    error_bad_internal_call();
    return 0xFFFFFFFFu;
  }
  int64_t n = abs_size(v);
  uint32_t x = 0;
  const digit* d = long_digits(v);
  // Bits shifted past the top are dropped, so the result is the value modulo 2^32 with no overflow
  // error: 2^32 + 5 gives 5 and -1 gives 0xFFFFFFFF. That last value is also the error return.
  for (int64_t i = n - 1; i >= 0; --i) x = (x << LONG_SHIFT) | d[i];
  return long_size(v) < 0 ? 0u - x : x;
}

double long_to_double(Object* v) {
  if (!v || !is_long(v)) {
    error_bad_internal_call();
    return -1.0;
  }
  int64_t n = abs_size(v);
  const digit* d = long_digits(v);
  double x;
  if (n <= 3) {
    // At most 45 bits: Horner's rule is exact.
    x = 0.0;
    for (int64_t i = n - 1; i >= 0; --i) x = x * 32768.0 + d[i];
  } else {
    // Correctly rounded: take the top 64 bits, fold every lower bit into a
    // sticky bit 0, let the conversion round once, then scale.
    unsigned __int128 acc = 0;
    int bits = 0;
    int64_t i = n - 1;
    // Stops with at least 64 significant bits, or with every digit used. The last digit added can
    // bring the count to 78, which is why acc is wider than 64 bits.
    while (bits < 64 && i >= 0) {
      acc = (acc << LONG_SHIFT) | d[i--];
      bits = 0;
      for (unsigned __int128 t = acc; t; t >>= 1) ++bits;
    }
    int excess = bits > 64 ? bits - 64 : 0;
    bool sticky = (acc & ((static_cast<unsigned __int128>(1) << excess) - 1)) != 0;
    for (int64_t k = i; k >= 0 && !sticky; --k) sticky = d[k] != 0;
    uint64_t top = static_cast<uint64_t>(acc >> excess);
    // Bit 0 lies below the bits that a double keeps, so setting it only breaks ties. The top bits
    // 2^63 + 2^10 are halfway between two doubles and would round down; a non-zero digit further
    // below must make them round up.
    if (sticky) top |= 1;
    int64_t scale = (i + 1) * LONG_SHIFT + excess;
    // The cut-off also keeps the cast to int in range, since the scale of a very long number can
    // exceed it.
    x = scale > 2000 ? HUGE_VAL : std::ldexp(static_cast<double>(top), static_cast<int>(scale));
  }
  // A value beyond the double range gives an infinity, like Horner's rule.
  return long_size(v) < 0 ? -x : x;
}

int long_compare(Object* a, Object* b) {
  int32_t sa = long_size(a), sb = long_size(b);
  // The signed size settles most cases at once: a negative size is below a positive one, and among
  // negatives more digits means smaller. This relies on normalised operands.
  if (sa != sb) return sa < sb ? -1 : 1;
  int64_t n = sa < 0 ? -int64_t(sa) : sa;
  const digit* ad = long_digits(a);
  const digit* bd = long_digits(b);
  int64_t i = n - 1;
  while (i >= 0 && ad[i] == bd[i]) --i;
  if (i < 0) return 0;
  int r = ad[i] < bd[i] ? -1 : 1;
  // Among negatives of equal length, the larger magnitude is the smaller number.
  return sa < 0 ? -r : r;
}

int32_t long_hash(Object* v) {
  int64_t n = abs_size(v);
  const digit* d = long_digits(v);
  uint32_t x = 0;
  // Rotates the hash left by 15 bits before each digit is added, so high digits aren't lost but
  // come round to the low end.
  for (int64_t i = n - 1; i >= 0; --i) x = ((x << LONG_SHIFT) | (x >> (32 - LONG_SHIFT))) + d[i];
  if (long_size(v) < 0) x = 0u - x;
  int32_t h = static_cast<int32_t>(x);
  // -1 is never returned as a hash, so -1 and -2 share the hash -2.
  return h == -1 ? -2 : h;
}

Ref<> long_add(Object* a, Object* b) {
  Ref<LongObject> z;
  if (long_size(a) < 0) {
    if (long_size(b) < 0) {
      z = x_add(a, b);
      if (z) z->size = -z->size;
    } else {
      // With a below zero and b not, a + b equals |b| - |a|, so the swapped order already gives
      // the right sign.
      z = x_sub(b, a);
    }
  } else {
    z = long_size(b) < 0 ? x_sub(a, b) : x_add(a, b);
  }
  return Ref<>(std::move(z));
}

Ref<> long_sub(Object* a, Object* b) {
  Ref<LongObject> z;
  if (long_size(a) < 0) {
    // For a negative a the result is built as -(|a| - |b|) or -(|a| + |b|) and then negated: -3 -
    // (-5) takes 3 - 5 = -2 and returns 2.
    z = long_size(b) < 0 ? x_sub(a, b) : x_add(a, b);
    if (z) z->size = -z->size;
  } else {
    z = long_size(b) < 0 ? x_add(a, b) : x_sub(a, b);
  }
  return Ref<>(std::move(z));
}

Ref<> long_mul(Object* a, Object* b) {
  Ref<LongObject> z = x_mul(a, b);
  // Unlike signs make the product negative. A zero product has size 0, so it can't pick up a sign.
  if (z && (long_size(a) < 0) != (long_size(b) < 0)) z->size = -z->size;
  return Ref<>(std::move(z));
}

Ref<> long_floordiv(Object* a, Object* b) {
  Ref<> q;
  if (!l_divmod(a, b, &q, nullptr)) return nullptr;
  return q;
}

Ref<> long_mod(Object* a, Object* b) {
  Ref<> r;
  if (!l_divmod(a, b, nullptr, &r)) return nullptr;
  return r;
}

Ref<> text_to_long(const char* text, const char** end, int base) {
  if ((base != 0 && base < 2) || base > 36) {
    error_set_text(ValueError, "invalid base for long literal");
    return nullptr;
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (is_space(*p)) ++p;
  // White space is skipped both before and after the sign, so "- 12" is read as -12.
  bool neg = false;
  if (*p == '+' || *p == '-') {
    neg = *p == '-';
    ++p;
  }
  while (is_space(*p)) ++p;
  if (base == 0) {
    if (p[0] != '0')
      base = 10;
    else if (p[1] == 'x' || p[1] == 'X')
      base = 16;
    else
      base = 8;
  }
  // The prefix is skipped both when base 16 was asked for and when it was picked from the text
  // just above.
  if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  const unsigned char* start = p;
  while (digit_value(*p) < base) ++p;
  // With no digits at all this is 0, and the result is a plain zero with no error set.
  int64_t ndigits = p - start;
  // Room: each input digit adds at most log2(36) < 6 bits.
  int64_t cap = ndigits * 6 / LONG_SHIFT + 4;
  DigitBuffer buf;
  if (!buf.alloc(cap)) return nullptr;
  digit* z = buf.get();
  int64_t nz = 0;
  // Largest chunk of input digits whose value fits below 2^31.
  uint32_t chunk_limit = 1;
  int chunk_len = 0;
  // Base 10 ends with 10^9 and 9 digits, base 16 with 16^7 and 7 digits. Each chunk then costs one
  // pass over the number in place of one for every input digit.
  while (uint64_t(chunk_limit) * base < (uint64_t(1) << 31)) {
    chunk_limit *= base;
    ++chunk_len;
  }
  const unsigned char* q = start;
  while (q < p) {
    uint32_t mult = 1, add = 0;
    for (int k = 0; k < chunk_len && q < p; ++k, ++q) {
      // The multiplier is built from the digits really taken, so a short last chunk scales
      // correctly. For "12345678901" the first chunk is 123456789, the second has mult = 100 and
      // add = 1, and the result is 12345678901.
      mult *= base;
      add = add * base + digit_value(*q);
    }
    if (!long_tick()) return nullptr;
    // muladd_mag writes nothing above its last carry, and trimmed then looks at these three
    // places, so they have to hold zero. The spare digits in cap keep them inside the buffer.
    z[nz] = 0;
    z[nz + 1] = 0;
    z[nz + 2] = 0;
    muladd_mag(z, nz, mult, add, z);
    nz = trimmed(z, nz + 3 < cap ? nz + 3 : cap);
  }
  Ref<LongObject> r = make_long(nz);
  if (!r) return nullptr;
  std::memcpy(r->digits, z, static_cast<size_t>(nz) * sizeof(digit));
  if (neg) r->size = -r->size;
  // Reached only on success; after an error the caller's end pointer is unchanged.
  if (end) *end = reinterpret_cast<const char*>(p);
  return finish(std::move(r));
}

Ref<> long_to_text(Object* v, int base) {
  if (!v || !is_long(v) || base < 2 || base > 36) {
    error_bad_internal_call();
    return nullptr;
  }
  int64_t n = abs_size(v);
  const digit* d = long_digits(v);
  bool neg = long_size(v) < 0;
  // Output digits, least significant first, gathered in chunk words of
  // chunk_len digits each (value below chunk_base).
  uint32_t chunk_base = 1;
  int chunk_len = 0;
  // In base 10 this ends with 10^9 and 9 digits. The words stay below 2^30, which words_step
  // relies on for its 64-bit arithmetic.
  while (uint64_t(chunk_base) * base <= 1000000000u) {
    chunk_base *= base;
    ++chunk_len;
  }
  char* digits_text = nullptr;
  int64_t ndig = 0;
  if ((base & (base - 1)) == 0) {
    // Power-of-two base: peel bits off directly.
    int bits = 0;
    while ((1 << bits) < base) ++bits;
    int64_t total_bits = n * LONG_SHIFT;
    int64_t cap = total_bits / bits + 2;
    digits_text = static_cast<char*>(mem_alloc(static_cast<size_t>(cap)));
    if (!digits_text) return error_no_memory();
    twodigits accum = 0;
    int accbits = 0;
    for (int64_t i = 0; i < n; ++i) {
      accum |= twodigits(d[i]) << accbits;
      accbits += LONG_SHIFT;
      while (accbits >= bits) {
        // Takes the lowest group of bits as one character. In base 8, 100 peels off as 4, 4, 1, 0,
        // 0; the trailing zeros are really leading ones and are trimmed below, and the text
        // becomes 0144L.
        digits_text[ndig++] = DIGIT_CHARS[accum & (base - 1)];
        accum >>= bits;
        accbits -= bits;
      }
    }
    if (accbits > 0) digits_text[ndig++] = DIGIT_CHARS[accum];
    while (ndig > 1 && digits_text[ndig - 1] == '0') --ndig;
    if (ndig == 0) digits_text[ndig++] = '0';
  } else {
    // Convert to base chunk_base words, most significant input digit first:
    // words = words * 2^15 + digit.
    int word_bits = 0;
    while ((uint64_t(2) << word_bits) <= chunk_base) ++word_bits;
    // word_bits is rounded down, 29 for 10^9, so each word is counted as holding less than it does
    // and the array is large enough.
    int64_t cap = n * LONG_SHIFT / word_bits + 2;
    uint32_t* words = static_cast<uint32_t*>(mem_alloc(static_cast<size_t>(cap) * sizeof(uint32_t)));
    if (!words) return error_no_memory();
    int64_t nw = 0;
    // The constant has to equal the chunk_base worked out above for base 10, because chunk_len
    // says how many characters each word is turned into.
    bool ok = base == 10 ? to_words<1000000000u>(d, n, words, &nw)
                         : to_words_any(d, n, chunk_base, words, &nw);
    if (!ok) {
      mem_free(words);
      return nullptr;
    }
    int64_t tcap = (nw > 0 ? nw : 1) * chunk_len + 1;
    digits_text = static_cast<char*>(mem_alloc(static_cast<size_t>(tcap)));
    if (!digits_text) {
      mem_free(words);
      return error_no_memory();
    }
    for (int64_t j = 0; j < nw; ++j) {
      uint32_t w = words[j];
      for (int k = 0; k < chunk_len; ++k) {
        // Only the top word drops its leading zeros; the others must give all chunk_len
        // characters. The words {5, 1} in base 10 yield 5, eight zeros and 1, which reads as
        // 1000000005.
        if (j + 1 == nw && w == 0) break;
        digits_text[ndig++] = DIGIT_CHARS[w % base];
        w /= base;
      }
    }
    mem_free(words);
    if (ndig == 0) digits_text[ndig++] = '0';
  }
  // Prefix: '-', then '0' (octal, non-zero), '0x' (hex) or 'B#'.
  char prefix[16];
  int np = 0;
  if (neg) prefix[np++] = '-';
  if (base == 8) {
    // Zero gets no octal prefix, so it is written as 0L and not 00L. In hex it does keep the
    // prefix and becomes 0x0L.
    if (n != 0) prefix[np++] = '0';
  } else if (base == 16) {
    prefix[np++] = '0';
    prefix[np++] = 'x';
  } else if (base != 10) {
    np += std::snprintf(prefix + np, sizeof prefix - np, "%d#", base);
  }
  // The length covers prefix, digits and the closing L. The string is made without text and its
  // characters are filled in below.
  Ref<> s = make_string(nullptr, np + ndig + 1);
  if (!s) {
    mem_free(digits_text);
    return nullptr;
  }
  char* out = str_chars(s);
  std::memcpy(out, prefix, static_cast<size_t>(np));
  // The digits were gathered lowest first, so they are copied in reverse: 255 in base 16 was
  // stored as F, F and comes out as 0xFFL.
  for (int64_t i = 0; i < ndig; ++i) out[np + i] = digits_text[ndig - 1 - i];
  out[np + ndig] = 'L';
  mem_free(digits_text);
  return s;
}

}  // namespace quelm
