/* The checks of the C programs: each counts as passed or failed, and a
 * failed one prints its line. Each program prints "N passed, N failed" at its
 * end. One header per program (static state). */
#ifndef OVRA_C_CHECK_H
#define OVRA_C_CHECK_H

#include <stdio.h>

static int passed;
static int failed;

static void check(int ok, const char* what) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    printf("FAILED: %s\n", what);
  }
}

#endif
