/* The file search every benchmark program shares: the archives of one folder, as
 * pelmorix's spec *.zip finds them, in ascending byte order of their names. */
#ifndef PELMORIX_BENCH_SEARCH_H
#define PELMORIX_BENCH_SEARCH_H

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

struct found {
  char* name;
  struct timespec times[2]; /* access, modification: what futimens takes */
};

static int compare_found(const void* a, const void* b) {
  return strcmp(((const struct found*)a)->name, ((const struct found*)b)->name);
}

/* Changes into dir and gives its ordinary *.zip files; exits on a folder it cannot read. */
static size_t find_archives(const char* dir, struct found** out) {
  if (chdir(dir) != 0) {
    perror(dir);
    exit(2);
  }
  DIR* d = opendir(".");
  if (!d) {
    perror(dir);
    exit(2);
  }
  size_t count = 0, room = 1024;
  struct found* list = malloc(room * sizeof *list);
  struct dirent* e;
  while ((e = readdir(d)) != NULL) {
    size_t len = strlen(e->d_name);
    if (e->d_name[0] == '.' || len < 4 || strcasecmp(e->d_name + len - 4, ".zip") != 0) continue;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    if (count == room) list = realloc(list, (room *= 2) * sizeof *list);
    list[count].name = strdup(e->d_name);
    list[count].times[0] = st.st_atim;
    list[count].times[1] = st.st_mtim;
    ++count;
  }
  closedir(d);
  qsort(list, count, sizeof *list, compare_found);
  *out = list;
  return count;
}

#endif
