/* A library owned by the test's user, as code a user can get loaded would be: its constructor
 * appends the loading process's name, CapEff and NoNewPrivs to "probe.out" beside the library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

static void Copy(FILE* out, const char* path, const char* prefix) {
  FILE* in = fopen(path, "r");
  if (in == NULL) return;
  char line[256];
  while (fgets(line, sizeof(line), in) != NULL) {
    if (prefix == NULL || strncmp(line, prefix, strlen(prefix)) == 0) {
      line[strcspn(line, "\n")] = 0;
      fprintf(out, " %s", line);
    }
  }
  fclose(in);
}

__attribute__((constructor)) static void Record(void) {
  Dl_info info;
  if (dladdr((void*)Record, &info) == 0 || info.dli_fname == NULL) return;
  char path[4096];
  snprintf(path, sizeof(path), "%s", info.dli_fname);
  char* slash = strrchr(path, '/');
  if (slash == NULL) return;
  snprintf(slash + 1, sizeof(path) - (size_t)(slash + 1 - path), "probe.out");
  FILE* out = fopen(path, "a");
  if (out == NULL) return;
  fprintf(out, "comm=");
  Copy(out, "/proc/self/comm", NULL);
  Copy(out, "/proc/self/status", "CapEff:");
  Copy(out, "/proc/self/status", "CapPrm:");
  Copy(out, "/proc/self/status", "NoNewPrivs:");
  fprintf(out, "\n");
  fclose(out);
}
