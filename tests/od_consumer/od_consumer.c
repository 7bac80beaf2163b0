/* A C program that links the installed reader and counts the entries of an EDS. */
#include <stdio.h>
#include <tarnix_od.h>

int main(int argc, char **argv) {
  TarnixOd *od;
  if (argc != 2) return 2;
  od = TarnixOd_Open(argv[1]);
  printf("status %d, %u entries\n", TarnixOd_Status(od), (unsigned)TarnixOd_EntryCount(od));
  TarnixOd_Close(od);
  return 0;
}
