/* The least a pelmorix run over a folder can cost: the system calls it cannot avoid.
 *
 * Usage: floor DIR
 *
 * Searches DIR for *.zip (ignoring case, dot files left out, regular files only), sorts
 * the names, and for each archive opens it read-write, checks it, takes the lock, reads
 * the first 64 KiB once, puts its times back, closes it and writes one line to standard
 * output: the same calls, in the same order, that pelmorix makes for an archive that
 * fits in one read window. Nothing is parsed. */
#define _GNU_SOURCE

#include <sys/file.h>

#include "search.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: floor DIR\n");
    return 2;
  }
  struct found* list;
  size_t count = find_archives(argv[1], &list);
  static unsigned char window[64 * 1024];
  int failures = 0;
  for (size_t i = 0; i < count; ++i) {
    int fd = open(list[i].name, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IWUSR) ||
        flock(fd, LOCK_EX | LOCK_NB) != 0 || pread(fd, window, sizeof window, 0) < 0) {
      ++failures;
      if (fd >= 0) close(fd);
      continue;
    }
    futimens(fd, list[i].times);
    close(fd);
    char line[512];
    int n = snprintf(line, sizeof line, "%-12s:  read\r\n", list[i].name);
    if (write(1, line, (size_t)n) != n) return 1;
  }
  return failures ? 1 : 0;
}
