/* A program that links the installed library and asks it for its version. */
#include <stdio.h>
#include <tarnix.h>

int main(void) {
  printf("tarnix %.2f\n", (double)Tarnix_GetVersion());
  return 0;
}
