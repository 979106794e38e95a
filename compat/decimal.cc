/*
 * Collects digits backwards in a scratch array, then copies them reversed after any sign.
 */
#include "decimal.h"

size_t format_decimal(char *buf, long value) {
  char digits[24];
  size_t n = 0;
  // Unsigned negation keeps LONG_MIN's magnitude.
  unsigned long v = value < 0 ? 0UL - (unsigned long)value : (unsigned long)value;
  do {
    digits[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v != 0);
  size_t len = 0;
  if (value < 0) buf[len++] = '-';
  while (n > 0) buf[len++] = digits[--n];
  buf[len] = '\0';
  return len;
}
