// The built-in module "binascii": conversions between binary data and the
// 7-bit text encodings uuencode, base64 (RFC 1521 alphabet) and BinHex 4.0
// ("hqx", with its run-length code and CRC), one line or chunk at a time.
//
// Decoders collect 6-bit values in `leftchar` (never more than 8 + 6 bits
// pending, `leftbits` of them valid) and emit a byte whenever 8 bits are
// available.  Every output buffer is sized from the input before writing,
// except the run-length decoder's, which grows by doubling within the
// largest string size.
#include "modules/binasciimodule.h"

#include <cstdint>
#include <cstring>

#include "core/error.h"
#include "core/memory.h"
#include "core/modsupport.h"
#include "objects/dictobject.h"
#include "objects/intobject.h"
#include "objects/moduleobject.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"
#include "runtime/run.h"

namespace quelm {

namespace {

// Both slots are filled once by init_binascii and then hold the objects raised below.
// BinasciiError marks data that is malformed or too long for a line. BinasciiIncomplete marks hqx
// or run-length input that stops too early, so a caller can tell a short chunk from a bad one.
Object* BinasciiError = nullptr;       // "binascii.Error"
Object* BinasciiIncomplete = nullptr;  // "binascii.Incomplete"

const char base64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char hqx_alphabet[] =
    "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";

constexpr unsigned char RUNCHAR = 0x90;  // hqx run-length marker

/// Reverse lookup of an alphabet: value 0-63, or -1 for bytes outside it.
struct DecodeTable {
  signed char value[256];
  explicit DecodeTable(const char* alphabet) {
    // Filling every byte with 0xff reads back as -1 in a signed char, so bytes that the loop does
    // not set count as outside the alphabet.
    std::memset(value, -1, sizeof value);
    // The index goes through unsigned char because a plain char may be signed and would index
    // below the array.
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  }
};

const DecodeTable base64_table(base64_alphabet);
const DecodeTable hqx_table(hqx_alphabet);

/// CRC-16 with the CCITT polynomial 0x1021, most significant bit first.
struct CrcTable {
  // Entry i is the remainder left by byte i after eight shifts. For i = 1, 0x0100 reaches 0x8000
  // after seven shifts, and the eighth drops the top bit and gives 0x1021.
  uint16_t value[256];
  CrcTable() {
    for (int i = 0; i < 256; ++i) {
      uint16_t crc = static_cast<uint16_t>(i << 8);
      for (int b = 0; b < 8; ++b)
        crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
      value[i] = crc;
    }
  }
};

const CrcTable crc_table;

inline const unsigned char* bytes(const char* p) {
  return reinterpret_cast<const unsigned char*>(p);
}

/// The decoders' bit collector: 6-bit values go in, and each time 8 bits are
/// pending the oldest 8 come out as a byte.
struct SixBitCollector {
  uint32_t leftchar = 0;
  // Runs 6, 4, 2, 0 over a group of four values, which yields three bytes. A nonzero count after
  // the last value means the input did not end on a byte boundary, and the base64 and hqx decoders
  // test for that.
  int leftbits = 0;

  /// Adds the value `v` (0..63); a completed byte is stored at out[n++].
  template <typename Count>
  void add(uint32_t v, unsigned char* out, Count& n) {
    leftchar = (leftchar << 6) | v;
    leftbits += 6;
    if (leftbits >= 8) {
      leftbits -= 8;
      out[n++] = static_cast<unsigned char>(leftchar >> leftbits);
      // Clears the bits already sent out, so that they cannot reappear in later bytes.
      leftchar &= (1u << leftbits) - 1;
    }
  }
};

/// Shrinks a string being built to its final length.
Ref<> finish(Ref<> s, int64_t n) {
  // n must not exceed the allocated size. string_resize works through the address of s, so the
  // reference to return is whatever s holds afterwards.
  if (n != str_size(s) && string_resize(&s, n) != 0) return nullptr;
  return s;
}

// ---------------------------------------------------------------------------
// uuencode.

Ref<> binascii_a2b_uu(Object*, Object* args) {
  const char* ascii;
  int len;
  if (!getargs_tuple(args, "s#", &ascii, &len)) return nullptr;
  // An empty line holds no length byte: it decodes to nothing.
  if (len == 0) return make_string("", 0);
  const unsigned char* p = bytes(ascii);
  // The first character gives the decoded length, 0 to 63, and this alone fixes the result's size.
  // For example 'M' is 77 - 32 = 45 bytes.
  int bin_len = (p[0] - ' ') & 077;
  ++p;
  --len;
  Ref<> result = make_string(nullptr, bin_len);
  if (!result) return nullptr;
  auto* out = reinterpret_cast<unsigned char*>(str_chars(result));
  SixBitCollector bits;
  int produced = 0;
  // The loop is driven by output, not input: it stops as soon as bin_len bytes exist, and leftover
  // bits are dropped. With a length of 1, two characters supply 12 bits, one byte is stored and 4
  // bits are ignored.
  while (produced < bin_len) {
    unsigned int ch;
    if (len <= 0 || *p == '\n' || *p == '\r') {
      ch = 0;  // missing trailing values count as zero bits
    } else {
      ch = *p;
      // The range includes 96, the backquote, which the mask below turns into 0 just like a space.
      if (ch < ' ' || ch > ' ' + 64) {
        error_set_text(BinasciiError, "Illegal char");
        return nullptr;
      }
      ch = (ch - ' ') & 077;
    }
    if (len > 0) {
      ++p;
      --len;
    }
    bits.add(ch, out, produced);
  }
  // Whatever follows the needed characters may only be padding spaces or a line end. In the
  // example of length 1, the last two characters of the group are checked here.
  for (; len > 0; --len, ++p) {
    if (*p != ' ' && *p != '\n' && *p != '\r') {
      error_set_text(BinasciiError, "Trailing garbage");
      return nullptr;
    }
  }
  return result;
}

Ref<> binascii_b2a_uu(Object*, Object* args) {
  const char* bin;
  int len;
  if (!getargs_tuple(args, "s#", &bin, &len)) return nullptr;
  // 45 bytes make 15 groups, so a full line is one length character, 60 data characters and a
  // newline.
  if (len > 45) {
    error_set_text(BinasciiError, "At most 45 bytes at once");
    return nullptr;
  }
  // The data is coded in groups of 3 bytes to 4 characters, the last group
  // completed with zero bits, as uuencoded lines are laid out.
  int groups = (len + 2) / 3;
  Ref<> result = make_string(nullptr, 1 + int64_t(groups) * 4 + 1);
  if (!result) return nullptr;
  auto* out = reinterpret_cast<unsigned char*>(str_chars(result));
  int64_t n = 0;
  out[n++] = static_cast<unsigned char>(' ' + (len & 077));
  const unsigned char* p = bytes(bin);
  for (int g = 0; g < groups; ++g) {
    uint32_t v = 0;
    for (int k = 0; k < 3; ++k) {
      int i = 3 * g + k;
      // Positions past the end read as zero, so p is never read beyond len. The single byte 0x61
      // becomes 0x610000 and is written as '8', '0' and two spaces. The length character, here '!'
      // for 1, tells the decoder to ignore the fill.
      v = (v << 8) | (i < len ? p[i] : 0u);
    }
    for (int shift = 18; shift >= 0; shift -= 6)
      out[n++] = static_cast<unsigned char>(' ' + ((v >> shift) & 077));
  }
  out[n++] = '\n';
  return finish(std::move(result), n);
}

// ---------------------------------------------------------------------------
// base64.

Ref<> binascii_a2b_base64(Object*, Object* args) {
  const char* ascii;
  int len;
  if (!getargs_tuple(args, "s#", &ascii, &len)) return nullptr;
  Ref<> result = make_string(nullptr, (int64_t(len) * 3) / 4 + 1);
  if (!result) return nullptr;
  auto* out = reinterpret_cast<unsigned char*>(str_chars(result));
  const unsigned char* p = bytes(ascii);
  int64_t n = 0;
  int64_t npad = 0;
  SixBitCollector bits;
  for (int i = 0; i < len; ++i) {
    // Dropping the top bit keeps the table index in 0 to 127.
    unsigned char ch = p[i] & 0x7f;
    if (ch == '\n' || ch == '\r' || ch == ' ') continue;
    unsigned int v;
    if (ch == '=') {
      // A pad character goes through the collector as six zero bits, so a padded group still ends
      // on a byte boundary. The surplus zero bytes are taken off after the loop: "TQ==" produces 3
      // bytes, less 2 pads, which leaves the one byte 'M'.
      v = 0;
      ++npad;
    } else {
      int t = base64_table.value[ch];
      // Characters outside the alphabet are skipped rather than rejected, unlike in the uuencode
      // and hqx decoders.
      if (t < 0) continue;
      v = static_cast<unsigned int>(t);
    }
    bits.add(v, out, n);
  }
  if (bits.leftbits != 0) {
    error_set_text(BinasciiError, "Incorrect padding");
    return nullptr;
  }
  n -= npad;
  // Input with more pads than decoded bytes, such as "====" (3 bytes, 4 pads), gives an empty
  // string instead of a negative length.
  if (n < 0) n = 0;
  return finish(std::move(result), n);
}

Ref<> binascii_b2a_base64(Object*, Object* args) {
  const char* bin;
  int len;
  if (!getargs_tuple(args, "s#", &bin, &len)) return nullptr;
  // 57 bytes are 19 groups of three, which give 76 characters plus the newline.
  if (len > 57) {
    error_set_text(BinasciiError, "Too much data for base64 line");
    return nullptr;
  }
  Ref<> result = make_string(nullptr, (int64_t(len) + 2) / 3 * 4 + 1);
  if (!result) return nullptr;
  char* out = str_chars(result);
  const unsigned char* p = bytes(bin);
  int64_t n = 0;
  int i = 0;
  for (; i + 3 <= len; i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    out[n++] = base64_alphabet[(v >> 18) & 077];
    out[n++] = base64_alphabet[(v >> 12) & 077];
    out[n++] = base64_alphabet[(v >> 6) & 077];
    out[n++] = base64_alphabet[v & 077];
  }
  // One or two bytes may remain. They are shifted to the top of a 24-bit group, so the last
  // character used is completed with zero bits, and '=' fills the group to four characters.
  if (len - i == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    out[n++] = base64_alphabet[(v >> 18) & 077];
    out[n++] = base64_alphabet[(v >> 12) & 077];
    out[n++] = '=';
    out[n++] = '=';
  } else if (len - i == 2) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    out[n++] = base64_alphabet[(v >> 18) & 077];
    out[n++] = base64_alphabet[(v >> 12) & 077];
    out[n++] = base64_alphabet[(v >> 6) & 077];
    out[n++] = '=';
  }
  out[n++] = '\n';
  return finish(std::move(result), n);
}

// ---------------------------------------------------------------------------
// BinHex 4.0.

Ref<> binascii_a2b_hqx(Object*, Object* args) {
  const char* ascii;
  int len;
  if (!getargs_tuple(args, "s#", &ascii, &len)) return nullptr;
  Ref<> result = make_string(nullptr, (int64_t(len) * 3) / 4 + 1);
  if (!result) return nullptr;
  auto* out = reinterpret_cast<unsigned char*>(str_chars(result));
  const unsigned char* p = bytes(ascii);
  int64_t n = 0;
  SixBitCollector bits;
  bool done = false;
  for (int i = 0; i < len; ++i) {
    unsigned char ch = p[i];
    if (ch == '\n' || ch == '\r') continue;
    // A colon ends the data: nothing after it is examined, and bits still pending are discarded
    // without an error.
    if (ch == ':') {
      done = true;
      break;
    }
    int v = hqx_table.value[ch];
    if (v < 0) {
      error_set_text(BinasciiError, "Illegal char");
      return nullptr;
    }
    bits.add(static_cast<uint32_t>(v), out, n);
  }
  // Without the colon, pending bits mean that the chunk was cut inside a group. The caller gets
  // Incomplete and no partial result.
  if (bits.leftbits != 0 && !done) {
    error_set_text(BinasciiIncomplete, "String has incomplete number of bytes");
    return nullptr;
  }
  Ref<> data = finish(std::move(result), n);
  if (!data) return nullptr;
  // The second item is 1 if the closing colon was seen and 0 if more input may follow.
  return mkvalue("(Oi)", data.get(), done ? 1 : 0);
}

Ref<> binascii_b2a_hqx(Object*, Object* args) {
  const char* bin;
  int len;
  if (!getargs_tuple(args, "s#", &bin, &len)) return nullptr;
  // The size is the bit count divided by 6, rounded up, which is exactly what the loop and the
  // final step write: 1 byte gives 2 characters, 3 bytes give 4.
  Ref<> result = make_string(nullptr, (int64_t(len) * 8 + 5) / 6);
  if (!result) return nullptr;
  char* out = str_chars(result);
  const unsigned char* p = bytes(bin);
  int64_t n = 0;
  uint32_t leftchar = 0;
  int leftbits = 0;
  for (int i = 0; i < len; ++i) {
    leftchar = (leftchar << 8) | p[i];
    leftbits += 8;
    while (leftbits >= 6) {
      leftbits -= 6;
      out[n++] = hqx_alphabet[(leftchar >> leftbits) & 077];
    }
    leftchar &= (1u << leftbits) - 1;
  }
  // The last 2 or 4 bits are moved to the top of a six-bit value and completed with zeros. No pad
  // character is written.
  if (leftbits > 0) out[n++] = hqx_alphabet[(leftchar << (6 - leftbits)) & 077];
  return finish(std::move(result), n);
}

Ref<> binascii_rlecode_hqx(Object*, Object* args) {
  const char* data;
  int len;
  if (!getargs_tuple(args, "s#", &data, &len)) return nullptr;
  // Worst case: every byte is a marker and doubles.
  Ref<> result = make_string(nullptr, int64_t(len) * 2);
  if (!result) return nullptr;
  auto* out = reinterpret_cast<unsigned char*>(str_chars(result));
  const unsigned char* p = bytes(data);
  int64_t n = 0;
  int i = 0;
  while (i < len) {
    unsigned char ch = p[i];
    // A marker byte in the data is written as the marker and a zero count. This must come before
    // the run search, so a series of markers is escaped one by one and never counted as a run.
    if (ch == RUNCHAR) {
      out[n++] = RUNCHAR;
      out[n++] = 0;
      ++i;
      continue;
    }
    int run = 1;
    while (i + run < len && p[i + run] == ch && run < 255) ++run;
    // A coded run takes three bytes, so it pays only from four equal bytes on. The count includes
    // the first byte and must fit in one byte: 300 equal bytes become a run of 255 and a run of
    // 45. Shorter runs are copied one byte per pass.
    if (run >= 4) {
      out[n++] = ch;
      out[n++] = RUNCHAR;
      out[n++] = static_cast<unsigned char>(run);
      i += run;
    } else {
      out[n++] = ch;
      ++i;
    }
  }
  return finish(std::move(result), n);
}

/// A growing output buffer for the run-length decoder.
class Output {
 public:
  // Only records the capacity; the first put allocates it.
  explicit Output(int64_t initial) : cap_(initial < 16 ? 16 : initial) {}
  ~Output() { mem_free(data_); }
  // Appends c the given number of times. On false the error is already set, so callers just return
  // null.
  bool put(unsigned char c, int64_t times = 1) {
    if (!data_ && !grow(cap_)) return false;
    if (len_ + times > cap_) {
      // With a capacity of 16, 10 bytes used and 254 to add, the doubling goes on to 512, the
      // first size that holds 264.
      int64_t want = cap_;
      while (want < len_ + times) want *= 2;
      if (!grow(want)) return false;
    }
    std::memset(data_ + len_, c, static_cast<size_t>(times));
    len_ += times;
    return true;
  }
  Ref<> finish() { return make_string(reinterpret_cast<char*>(data_), len_); }

 private:
  bool grow(int64_t want) {
    if (want > MAX_STRING_SIZE) {
      error_no_memory();
      return false;
    }
    auto* d = static_cast<unsigned char*>(mem_realloc(data_, static_cast<size_t>(want)));
    // The result is tested before data_ is replaced, so a failure does not lose the old pointer.
    if (!d) {
      error_no_memory();
      return false;
    }
    data_ = d;
    cap_ = want;
    return true;
  }
  unsigned char* data_ = nullptr;
  int64_t len_ = 0;
  int64_t cap_;
};

Ref<> binascii_rledecode_hqx(Object*, Object* args) {
  const char* data;
  int len;
  if (!getargs_tuple(args, "s#", &data, &len)) return nullptr;
  if (len == 0) return make_string("", 0);
  const unsigned char* p = bytes(data);
  Output out(int64_t(len) * 2);
  int i = 0;
  unsigned char last = 0;
  // A marker at the start has no earlier byte to repeat, so only the escaped form, marker then
  // zero, is accepted here.
  if (p[0] == RUNCHAR) {
    if (len < 2) {
      error_set_text(BinasciiIncomplete, "");
      return nullptr;
    }
    if (p[1] != 0) {
      error_set_text(BinasciiError, "Orphaned RLE code at start");
      return nullptr;
    }
    if (!out.put(RUNCHAR)) return nullptr;
    // An escaped marker is itself a data byte, and a count after it repeats the marker.
    last = RUNCHAR;
    i = 2;
  }
  while (i < len) {
    unsigned char ch = p[i++];
    if (ch != RUNCHAR) {
      if (!out.put(ch)) return nullptr;
      last = ch;
      continue;
    }
    if (i >= len) {
      error_set_text(BinasciiIncomplete, "");
      return nullptr;
    }
    unsigned char count = p[i++];
    if (count == 0) {
      if (!out.put(RUNCHAR)) return nullptr;
      last = RUNCHAR;
    } else if (count > 1) {
      // The byte to repeat was already written once, so a count of 5 adds 4 more. A count of 1
      // adds nothing.
      if (!out.put(last, count - 1)) return nullptr;
    }
  }
  return out.finish();
}

Ref<> binascii_crc_hqx(Object*, Object* args) {
  const char* data;
  int len;
  int crc;
  if (!getargs_tuple(args, "s#i", &data, &len, &crc)) return nullptr;
  uint32_t c = static_cast<uint32_t>(crc);
  const unsigned char* p = bytes(data);
  for (int i = 0; i < len; ++i)
    c = ((c << 8) & 0xff00) ^ crc_table.value[((c >> 8) ^ p[i]) & 0xff];
  return make_int(static_cast<int32_t>(c));
}

// Each function here unpacks its arguments with getargs_tuple, which goes with ARGS_AS_TUPLE. The
// row of nulls ends the table.
const MethodEntry binascii_methods[] = {
    {"a2b_uu", binascii_a2b_uu, ARGS_AS_TUPLE, "(ascii) -> bin. Decode a line of uuencoded data"},
    {"b2a_uu", binascii_b2a_uu, ARGS_AS_TUPLE, "(bin) -> ascii. Uuencode line of data"},
    {"a2b_base64", binascii_a2b_base64, ARGS_AS_TUPLE,
     "(ascii) -> bin. Decode a line of base64 data"},
    {"b2a_base64", binascii_b2a_base64, ARGS_AS_TUPLE, "(bin) -> ascii. Base64-code line of data"},
    {"a2b_hqx", binascii_a2b_hqx, ARGS_AS_TUPLE, "ascii -> bin, done. Decode .hqx coding"},
    {"b2a_hqx", binascii_b2a_hqx, ARGS_AS_TUPLE, "Encode .hqx data"},
    {"rlecode_hqx", binascii_rlecode_hqx, ARGS_AS_TUPLE, "Binhex RLE-code binary data"},
    {"rledecode_hqx", binascii_rledecode_hqx, ARGS_AS_TUPLE, "Decode hexbin RLE-coded string"},
    {"crc_hqx", binascii_crc_hqx, ARGS_AS_TUPLE,
     "(data, oldcrc) -> newcrc. Compute hqx CRC incrementally"},
    {nullptr, nullptr, 0, nullptr},
};

/// Makes an exception string once; null on failure.
Object* make_exception(Object** slot, const char* text) {
  // release() hands the reference to the slot, so the object outlives this call and the one raised
  // is the same as the one published in the module.
  if (!*slot) *slot = make_string_from_text(text).release();
  return *slot;
}

}  // namespace

void init_binascii() {
  Object* m = init_module("binascii", binascii_methods, nullptr, nullptr, API_VERSION);
  Object* d = module_dict(m);
  Ref<> doc = make_string_from_text("Conversion between binary data and ASCII");
  Object* err = make_exception(&BinasciiError, "binascii.Error");
  Object* inc = make_exception(&BinasciiIncomplete, "binascii.Incomplete");
  // The tests run from left to right, so nothing is stored in the dictionary unless all four
  // objects exist.
  if (!d || !doc || !err || !inc || dict_set_text(d, "__doc__", doc) != 0 ||
      dict_set_text(d, "Error", err) != 0 || dict_set_text(d, "Incomplete", inc) != 0)
    fatal_error("can't initialize module binascii");
}

}  // namespace quelm
