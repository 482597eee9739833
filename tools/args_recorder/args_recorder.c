/*
 * Writes its arguments, one per line, to the file named by ARGS_RECORDER_OUT.
 */
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  const char* out = getenv("ARGS_RECORDER_OUT");
  if (!out) return 2;
  FILE* file = fopen(out, "w");
  if (!file) return 1;
  for (int i = 1; i < argc; ++i) fprintf(file, "%s\n", argv[i]);
  return fclose(file) == 0 ? 0 : 1;
}
