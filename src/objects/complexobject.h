// Complex numbers: two doubles (real, then imaginary) in an object of type
// "complex".  Ints, longs and floats coerce to complex with imaginary part 0.
#pragma once

#include "core/object.h"

namespace quelm {

struct ComplexValue {
  double real;
  double imag;
};

struct ComplexObject : Object {
  double real;
  double imag;
};

extern TypeObject ComplexType;

inline bool is_complex(Object* o) { return o->type == &ComplexType; }
/// The parts of an object known to be a complex.
inline double complex_real(Object* o) { return static_cast<ComplexObject*>(o)->real; }
inline double complex_imag(Object* o) { return static_cast<ComplexObject*>(o)->imag; }

/// A new complex; MemoryError on failure.
Ref<> make_complex(double real, double imag);
/// The parts of a complex; any other object through float_value_of with
/// imaginary part 0 (real -1.0 with an error set on failure).
ComplexValue complex_value_of(Object* o);
/// The real part of a complex, float_value_of otherwise.
double complex_real_of(Object* o);
/// The imaginary part of a complex, 0.0 otherwise.
double complex_imag_of(Object* o);

/// The complex for an imaginary literal's text such as "1.5j" (a trailing
/// "j" or "J" is optional): a real component of 0.0, locale independent.  ValueError
/// "invalid imaginary literal" for text that is not a number.
Ref<> complex_from_imaginary_literal(const char* text);

}  // namespace quelm
