/* Copies an ELF file and overwrites its machine field: the simulator with the machine of another
 * architecture, for the loaders' architecture checks.
 *
 *   passthru_sim_patch_machine <input> <output> <machine number>
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s <input> <output> <machine>\n", argv[0]);
    return 2;
  }
  FILE* in = fopen(argv[1], "rb");
  if (in == NULL) return 1;
  static unsigned char data[64 << 20];
  const size_t size = fread(data, 1, sizeof data, in);
  const int complete = feof(in);
  fclose(in);
  if (!complete || size < 20 || memcmp(data, "\177ELF", 4) != 0 || data[5] != 1) {
    fprintf(stderr, "%s: not a little-endian ELF file of at most 64 MiB\n", argv[1]);
    return 1;
  }
  const unsigned long machine = strtoul(argv[3], NULL, 0);
  data[18] = (unsigned char)(machine & 0xFF); /* e_machine, little-endian, at offset 18 */
  data[19] = (unsigned char)(machine >> 8);
  FILE* out = fopen(argv[2], "wb");
  if (out == NULL || fwrite(data, 1, size, out) != size || fclose(out) != 0) return 1;
  return 0;
}
