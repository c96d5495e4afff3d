/* The least a pelmorix run over a folder can cost: the system calls and the bytes that no
 * check of these archives can do without.
 *
 * Usage: floor PLAN DIR [LOG]
 *
 * Lists DIR once (readdir; d_type tells a regular file, so nothing is stat'ed per name;
 * *.zip ignoring case, dot files left out), sorts the names, and for each archive opens it
 * read-write relative to the listed folder, fstats it, takes the lock, reads exactly the
 * byte ranges that PLAN names for it, writes back the chunks PLAN names (restoring the
 * archive's times once it wrote any), closes it and adds one line to a buffered standard
 * output that goes out in 64 KiB writes. Nothing is parsed: bench.py works out the ranges
 * from the archives it makes (every local header's fixed part, the central directory, the
 * end record and the comments, merged into one read where they lie close together), so the
 * floor spends nothing on finding them. A cleaning plan adds one positioned write per run
 * of changed bytes of a comment (runs of one comment less than 8 KiB apart are one run), at
 * most 64 KiB a write. With LOG, each write is also appended to that comment log as one
 * entry: the log is opened once per archive that logs anything, its last 128 bytes
 * are read for an end-of-file mark, and it is made durable with one fsync before it is
 * closed.
 *
 * PLAN, native byte order, one record per archive in name order: u32 name length, the
 * name, u32 read count, u32 write count, then (u32 offset, u32 length) per read and per
 * write.
 *
 * Built statically (bench.py links it with -static where the C library allows): nothing
 * here needs the dynamic loader. The archives are opened with O_NOATIME where the caller
 * may (it owns them), as a read then moves no time. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

enum { ReadMost = 64 * 1024, OutSize = 64 * 1024 };

static unsigned char buffer[ReadMost];
static char out[OutSize];
static size_t outUsed;

static void flush_out(void) {
  size_t done = 0;
  while (done < outUsed) {
    ssize_t n = write(1, out + done, outUsed - done);
    if (n <= 0) exit(1);
    done += (size_t)n;
  }
  outUsed = 0;
}

static void put_line(const char* name, const char* what) {
  if (outUsed + strlen(name) + 64 > OutSize) flush_out();
  outUsed += (size_t)snprintf(out + outUsed, OutSize - outUsed, "%-12s:  %s\r\n", name, what);
}

static uint32_t take32(FILE* plan) {
  uint32_t v;
  if (fread(&v, sizeof v, 1, plan) != 1) {
    fprintf(stderr, "floor: the plan ends early\n");
    exit(3);
  }
  return v;
}

static int by_name(const void* a, const void* b) {
  return strcmp(*(char* const*)a, *(char* const*)b);
}

static int is_archive_name(const char* name) {
  size_t len = strlen(name);
  return name[0] != '.' && len >= 4 && strcasecmp(name + len - 4, ".zip") == 0;
}

/* The names of DIR's ordinary *.zip files, sorted, all held in one arena. */
static size_t list_archives(int dirFd, char*** names) {
  DIR* d = fdopendir(dup(dirFd));
  if (!d) {
    perror("floor: fdopendir");
    exit(2);
  }
  size_t count = 0, room = 1024, arenaUsed = 0, arenaRoom = 1 << 16;
  size_t* offsets = malloc(room * sizeof *offsets);
  char* arena = malloc(arenaRoom);
  struct dirent* e;
  while ((e = readdir(d)) != NULL) {
    if (!is_archive_name(e->d_name)) continue;
    if (e->d_type != DT_REG) {
      struct stat st;
      if (e->d_type != DT_UNKNOWN || fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode))
        continue;
    }
    size_t len = strlen(e->d_name) + 1;
    if (arenaUsed + len > arenaRoom) arena = realloc(arena, arenaRoom *= 2);
    if (count == room) offsets = realloc(offsets, (room *= 2) * sizeof *offsets);
    memcpy(arena + arenaUsed, e->d_name, len);
    offsets[count++] = arenaUsed;
    arenaUsed += len;
  }
  closedir(d);
  char** list = malloc((count ? count : 1) * sizeof *list);
  for (size_t i = 0; i < count; ++i) list[i] = arena + offsets[i];
  free(offsets);
  qsort(list, count, sizeof *list, by_name);
  *names = list;
  return count;
}

static unsigned char blanks[ReadMost];

/* The cleaned text of every run is what the floor wrote back: blanks. */
static void append_log(const char* logName, const char* archive, const uint32_t* writes,
                       uint32_t nWrites) {
  int log = open(logName, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW, 0666);
  if (log < 0) return;
  struct stat st;
  if (fstat(log, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    unsigned char tail[128];
    off_t from = st.st_size > 128 ? st.st_size - 128 : 0;
    if (pread(log, tail, sizeof tail, from) < 0) {
      close(log);
      return;
    }
  }
  static char entry[ReadMost + 512];
  for (uint32_t k = 0; k < nWrites; ++k) {
    uint32_t length = writes[2 * k + 1];
    int head = snprintf(entry, sizeof entry, "Comment Found in %s:\r\n", archive);
    memcpy(entry + head, blanks, length);
    memcpy(entry + head + length, "\r\n\r\n", 4);
    if (write(log, entry, (size_t)head + length + 4) < 0) break;
  }
  fsync(log);
  close(log);
}

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    fprintf(stderr, "usage: floor PLAN DIR [LOG]\n");
    return 2;
  }
  FILE* plan = fopen(argv[1], "rb");
  if (!plan) {
    perror(argv[1]);
    return 2;
  }
  static char planBuffer[1 << 16];
  setvbuf(plan, planBuffer, _IOFBF, sizeof planBuffer);
  const char* logName = argc == 4 ? argv[3] : NULL;
  memset(blanks, ' ', sizeof blanks);
  int dirFd = open(argv[2], O_RDONLY | O_DIRECTORY);
  if (dirFd < 0) {
    perror(argv[2]);
    return 2;
  }
  char** names;
  size_t count = list_archives(dirFd, &names);
  uint32_t* ops = NULL;
  size_t opsRoom = 0;
  int failures = 0;
  for (size_t i = 0; i < count; ++i) {
    char planned[4096];
    uint32_t nameLength = take32(plan);
    if (nameLength >= sizeof planned || fread(planned, 1, nameLength, plan) != nameLength) {
      fprintf(stderr, "floor: the plan is damaged\n");
      return 3;
    }
    planned[nameLength] = 0;
    if (strcmp(planned, names[i]) != 0) {
      fprintf(stderr, "floor: the plan names %s where the folder holds %s\n", planned, names[i]);
      return 3;
    }
    uint32_t nReads = take32(plan), nWrites = take32(plan);
    size_t need = 2 * ((size_t)nReads + nWrites);
    if (need > opsRoom) ops = realloc(ops, (opsRoom = need) * sizeof *ops);
    if (need && fread(ops, sizeof *ops, need, plan) != need) {
      fprintf(stderr, "floor: the plan ends early\n");
      return 3;
    }

    int fd = openat(dirFd, names[i], O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = openat(dirFd, names[i], O_RDWR | O_NOFOLLOW | O_NONBLOCK);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IWUSR) ||
        flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ++failures;
      if (fd >= 0) close(fd);
      put_line(names[i], "not opened");
      continue;
    }
    for (uint32_t k = 0; k < nReads; ++k) {
      if (pread(fd, buffer, ops[2 * k + 1], ops[2 * k]) < 0) ++failures;
    }
    const uint32_t* writes = ops + 2 * (size_t)nReads;
    for (uint32_t k = 0; k < nWrites; ++k) {
      if (pwrite(fd, blanks, writes[2 * k + 1], writes[2 * k]) < 0) ++failures;
    }
    if (nWrites && logName) append_log(logName, names[i], writes, nWrites);
    if (nWrites) {
      struct timespec times[2] = {st.st_atim, st.st_mtim};
      futimens(fd, times);
    }
    close(fd);
    put_line(names[i], nWrites ? "cleaned" : "read");
  }
  flush_out();
  return failures ? 1 : 0;
}
