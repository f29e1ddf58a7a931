// The built-in module "time": the clock, an interruptible sleep, and
// conversions between seconds since the epoch, time tuples and text.
//
// A time tuple is nine ints: full year, month 1-12, day, hour, minute,
// second, weekday with Monday = 0, day of the year from 1, daylight flag.
// `tuple_from_tm` and `tm_from_tuple` convert between it and the host's
// broken-down time (years from 1900, months from 0, Sunday = 0, days of the
// year from 0); a year below 1900 is taken as already counted from 1900.
#include "modules/timemodule.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <sys/time.h>

#include "core/error.h"
#include "core/memory.h"
#include "core/modsupport.h"
#include "eval/periodic.h"
#include "objects/dictobject.h"
#include "objects/floatobject.h"
#include "objects/intobject.h"
#include "objects/moduleobject.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"
#include "runtime/run.h"

namespace quelm {

namespace {

Ref<> tuple_from_tm(const struct tm& t) {
  int64_t year = static_cast<int64_t>(t.tm_year) + 1900;
  if (year > INT32_MAX) {
    errno = EOVERFLOW;
    return error_from_errno(IOError);
  }
  return mkvalue("(iiiiiiiii)", static_cast<int>(year), t.tm_mon + 1, t.tm_mday, t.tm_hour,
                 t.tm_min, t.tm_sec, (t.tm_wday + 6) % 7, t.tm_yday + 1, t.tm_isdst);
}

/// Stores the nine fields of a time tuple into `*t` (the other fields are
/// left as they are).  The shifts are done in 64 bits; a month or day of the
/// year at the bottom of the int range wraps around instead of overflowing.
void tm_from_fields(const int f[9], struct tm* t) {
  t->tm_year = f[0] >= 1900 ? f[0] - 1900 : f[0];
  t->tm_mon = static_cast<int>(static_cast<int64_t>(f[1]) - 1);
  t->tm_mday = f[2];
  t->tm_hour = f[3];
  t->tm_min = f[4];
  t->tm_sec = f[5];
  t->tm_wday = static_cast<int>((static_cast<int64_t>(f[6]) + 1) % 7);
  t->tm_yday = static_cast<int>(static_cast<int64_t>(f[7]) - 1);
  t->tm_isdst = f[8];
}

/// Parses a time tuple argument into `*t`.  0, or -1 with an error set.
int tm_from_tuple(Object* args, struct tm* t) {
  int f[9];
  if (!getargs(args, "(iiiiiiiii)", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &f[7], &f[8]))
    return -1;
  tm_from_fields(f, t);
  return 0;
}

/// Truncates seconds toward zero to a host time; false when it does not fit.
bool to_time_t(double x, time_t* out) {
  if (std::isnan(x)) return false;
  double w = std::trunc(x);
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (w >= 9223372036854775808.0 || w < -9223372036854775808.0) return false;
  *out = static_cast<time_t>(w);
  return true;
}

/// Converts seconds with gmtime_r or localtime_r; IOError on failure, with
/// EINVAL when the host left errno at 0.
bool broken_down(double x, bool local, struct tm* out) {
  time_t when;
  errno = 0;
  bool ok = to_time_t(x, &when);
  if (!ok) errno = EOVERFLOW;
  else ok = (local ? localtime_r(&when, out) : gmtime_r(&when, out)) != nullptr;
  if (!ok) {
    if (errno == 0) errno = EINVAL;
    error_from_errno(IOError);
    return false;
  }
  return true;
}

/// The fixed 24-character form "Thu Jan  1 00:00:00 1970" (longer for
/// years of five or more digits).  Out-of-range weekday or month names show
/// as "???".  No newline.
Ref<> format_asctime(const struct tm& t) {
  static const char* const days[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const char* day = t.tm_wday >= 0 && t.tm_wday < 7 ? days[t.tm_wday] : "???";
  const char* mon = t.tm_mon >= 0 && t.tm_mon < 12 ? months[t.tm_mon] : "???";
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, "%.3s %.3s%3d %.2d:%.2d:%.2d %lld", day, mon,
                        t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                        static_cast<long long>(t.tm_year) + 1900);
  if (n < 0) n = 0;
  return make_string(buf, n);
}

// ---------------------------------------------------------------------------

Ref<> time_time(Object*, Object* args) {
  if (!getargs(args, "")) return nullptr;
  struct timeval tv;
  errno = 0;
  if (gettimeofday(&tv, nullptr) != 0) return error_from_errno(IOError);
  // Seconds with milliseconds.
  double secs = static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec / 1000) * 0.001;
  if (secs == 0.0) return error_from_errno(IOError);
  return make_float(secs);
}

Ref<> time_clock(Object*, Object* args) {
  if (!getargs(args, "")) return nullptr;
  std::clock_t c = std::clock();
  return make_float(static_cast<double>(c) / CLOCKS_PER_SEC);
}

Ref<> time_sleep(Object*, Object* args) {
  double secs;
  if (!getargs(args, "d", &secs)) return nullptr;
  // Whole milliseconds, rounded half up; nothing to wait for a negative time.
  double msd = secs * 1000.0 + 0.5;
  if (!(msd >= 1.0)) return new_none();
  if (msd > 9.0e18) msd = 9.0e18;
  int64_t ms = static_cast<int64_t>(msd);
  struct timespec left;
  left.tv_sec = static_cast<time_t>(ms / 1000);
  left.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  for (;;) {
    // A signal that came before the wait started is handled first.
    if (signals_tripped_count && periodic_work() < 0) return nullptr;
    struct timespec req = left;
    if (nanosleep(&req, &left) == 0) break;
    if (errno != EINTR) return error_from_errno(IOError);
    // Interrupted: run the handlers; one that raises ends the sleep.
    if (periodic_work() < 0) return nullptr;
  }
  return new_none();
}

Ref<> time_gmtime(Object*, Object* args) {
  double x;
  if (!getargs(args, "d", &x)) return nullptr;
  struct tm t;
  if (!broken_down(x, false, &t)) return nullptr;
  return tuple_from_tm(t);
}

Ref<> time_localtime(Object*, Object* args) {
  double x;
  if (!getargs(args, "d", &x)) return nullptr;
  struct tm t;
  if (!broken_down(x, true, &t)) return nullptr;
  return tuple_from_tm(t);
}

Ref<> time_asctime(Object*, Object* args) {
  struct tm t;
  std::memset(&t, 0, sizeof t);
  if (tm_from_tuple(args, &t) != 0) return nullptr;
  return format_asctime(t);
}

Ref<> time_ctime(Object*, Object* args) {
  double x;
  if (!getargs(args, "d", &x)) return nullptr;
  struct tm t;
  if (!broken_down(x, true, &t)) return nullptr;
  return format_asctime(t);
}

Ref<> time_mktime(Object*, Object* args) {
  // Start from the present local time so fields the host reads beyond the
  // tuple (zone data) are sensible.
  struct tm t;
  time_t now = std::time(nullptr);
  if (!localtime_r(&now, &t)) std::memset(&t, 0, sizeof t);
  if (tm_from_tuple(args, &t) != 0) return nullptr;
  time_t r = std::mktime(&t);
  if (r == static_cast<time_t>(-1)) {
    error_set_text(OverflowError, "mktime argument out of range");
    return nullptr;
  }
  return make_float(static_cast<double>(r));
}

Ref<> time_strftime(Object*, Object* args) {
  const char* fmt;
  struct tm t;
  std::memset(&t, 0, sizeof t);
  int f[9];
  if (!getargs_tuple(args, "s(iiiiiiiii)", &fmt, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6],
                     &f[7], &f[8]))
    return nullptr;
  tm_from_fields(f, &t);
  // The zone fields follow the daylight flag, for %Z and %z.
  tzset();
  t.tm_zone = tzname[t.tm_isdst > 0 ? 1 : 0];
  t.tm_gmtoff = -(t.tm_isdst > 0 ? timezone - 3600 : timezone);
  // Buffers of 1024, 2048, ... 7168 bytes; beyond that the buffer doubles
  // while the format could still need it.  An empty expansion is never
  // told apart from a too small buffer, so it raises MemoryError.
  size_t fmtlen = std::strlen(fmt);
  size_t limit = fmtlen > (SIZE_MAX / 1024) ? SIZE_MAX / 2 : fmtlen * 1024 + 8192;
  size_t size = 1024;
  for (;;) {
    char* buf = static_cast<char*>(mem_alloc(size));
    if (!buf) return error_no_memory();
    size_t n = std::strftime(buf, size - 1, fmt, &t);
    if (n > 0) {
      Ref<> r = make_string(buf, static_cast<int64_t>(n));
      mem_free(buf);
      return r;
    }
    mem_free(buf);
    if (size < 7168) size += 1024;
    else if (size < limit) size *= 2;
    else return error_no_memory();
  }
}

const MethodEntry time_methods[] = {
    {"time", time_time, 0, nullptr},
    {"clock", time_clock, 0, nullptr},
    {"sleep", time_sleep, 0, nullptr},
    {"gmtime", time_gmtime, 0, nullptr},
    {"localtime", time_localtime, 0, nullptr},
    {"asctime", time_asctime, 0, nullptr},
    {"ctime", time_ctime, 0, nullptr},
    {"mktime", time_mktime, 0, nullptr},
    {"strftime", time_strftime, ARGS_AS_TUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

void store(Object* d, const char* name, Ref<> v) {
  if (!v) fatal_error("Can't initialize time module -- NULL value");
  if (dict_set_text(d, name, v) != 0) fatal_error("Can't initialize time module -- dictinsert failed");
}

}  // namespace

void init_time() {
  Object* m = init_module("time", time_methods, nullptr, nullptr, API_VERSION);
  Object* d = module_dict(m);
  tzset();
  store(d, "timezone", make_int(static_cast<int32_t>(timezone)));
  store(d, "altzone", make_int(static_cast<int32_t>(timezone - 3600)));
  store(d, "daylight", make_int(static_cast<int32_t>(daylight)));
  Ref<> std_name = tzname[0] ? make_string_from_text(tzname[0]) : new_none();
  Ref<> dst_name = tzname[1] ? make_string_from_text(tzname[1]) : new_none();
  store(d, "tzname", std_name && dst_name ? pack_tuple({std_name, dst_name}) : nullptr);
}

}  // namespace quelm
