/* The public header compiles as C99; the library answers before any configure. */
#include "tarnix.h"

#include <stdio.h>

int main(void) {
  float version = Tarnix_GetVersion();
  if (version < 1.005f || version > 1.015f) {
    fprintf(stderr, "version %f, expected 1.01\n", (double)version);
    return 1;
  }
  if (RES_OK != 0 || RES_TIMEOUT != 21 || RES_NO_MESSAGE != 49) {
    fprintf(stderr, "result codes changed\n");
    return 1;
  }
  return 0;
}
