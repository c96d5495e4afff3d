/* A second floor, written apart from floor.c to check it: it takes no plan, but finds the
 * byte ranges a check needs in each archive itself, from the end record on, as a reader
 * that looks nothing more up would.
 *
 * Usage: floor2 DIR
 *
 * For each ordinary *.zip file of DIR (dot files left out), in ascending byte order of the
 * names: open it read-write (O_NOATIME where allowed), fstat, take the lock, read the file's
 * last 65,557 bytes, take the end record from them, read the rest of the central directory,
 * then every local header's fixed part and name, reads less than 8 KiB apart merged and none
 * longer than 64 KiB; then write back, per comment, each run of bytes an escape sequence
 * (ESC [ up to its final byte) takes up, runs less than 8 KiB apart as one write, and put the
 * archive's times back where it wrote. One line per archive on standard output. No comment
 * log. Every byte read lands at its own offset in one image of the file, kept from archive
 * to archive, so that no range is read twice. */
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

#define GAP 8192u
#define MOST 65536u
#define TAIL (22u + 65535u)

typedef struct {
  uint64_t at, end;
} span;

static unsigned char* image;
static size_t imageRoom;
static span* spans;
static size_t spanCount, spanRoom;
static unsigned char spaces[MOST];
static int failed;

static unsigned le16(const unsigned char* p) { return p[0] | (unsigned)p[1] << 8; }
static uint32_t le32(const unsigned char* p) { return le16(p) | (uint32_t)le16(p + 2) << 16; }

static int wanted(const struct dirent* e) {
  size_t n = strlen(e->d_name);
  if (e->d_name[0] == '.' || n < 4 || strcasecmp(e->d_name + n - 4, ".zip") != 0) return 0;
  if (e->d_type == DT_REG) return 1;
  struct stat st;
  return e->d_type == DT_UNKNOWN && lstat(e->d_name, &st) == 0 && S_ISREG(st.st_mode);
}

static int bytewise(const struct dirent** a, const struct dirent** b) {
  return strcmp((*a)->d_name, (*b)->d_name);
}

static void add_span(uint64_t at, uint64_t end) {
  if (spanCount == spanRoom)
    spans = realloc(spans, (spanRoom = spanRoom ? 2 * spanRoom : 256) * sizeof *spans);
  spans[spanCount].at = at;
  spans[spanCount].end = end;
  ++spanCount;
}

static int by_start(const void* a, const void* b) {
  uint64_t x = ((const span*)a)->at, y = ((const span*)b)->at;
  return x < y ? -1 : x > y;
}

/* Walks the spans in order and hands each merged piece (at most MOST bytes) to `act`. */
static void merged(int fd, void (*act)(int, uint64_t, uint64_t)) {
  /* They come in ascending order nearly always: sorted only where they do not. */
  for (size_t i = 1; i < spanCount; ++i) {
    if (spans[i].at < spans[i - 1].at) {
      qsort(spans, spanCount, sizeof *spans, by_start);
      break;
    }
  }
  uint64_t from = 0, to = 0;
  int open = 0;
  for (size_t i = 0; i < spanCount; ++i) {
    uint64_t a = spans[i].at, b = spans[i].end;
    if (open && a < to + GAP && (b > to ? b : to) - from <= MOST) {
      if (b > to) to = b;
      continue;
    }
    if (open) act(fd, from, to);
    if (open && a < to) a = to;
    if (a >= b) {
      open = 0;
      continue;
    }
    while (b - a > MOST) {
      act(fd, a, a + MOST);
      a += MOST;
    }
    from = a, to = b, open = 1;
  }
  if (open) act(fd, from, to);
  spanCount = 0;
}

static void read_piece(int fd, uint64_t at, uint64_t end) {
  if (pread(fd, image + at, end - at, (off_t)at) != (ssize_t)(end - at)) failed = 1;
}

static int wrote;
static void write_piece(int fd, uint64_t at, uint64_t end) {
  if (pwrite(fd, spaces, end - at, (off_t)at) != (ssize_t)(end - at)) failed = 1;
  wrote = 1;
}

/* The escape sequences of the comment at [at, at + length) of the image, written over. */
static void clean_comment(int fd, uint64_t at, unsigned length) {
  const unsigned char* text = image + at;
  for (unsigned i = 0; i + 1 < length; ++i) {
    if (text[i] != 0x1B || text[i + 1] != '[') continue;
    unsigned j = i + 2;
    while (j < length && (text[j] < 0x40 || text[j] > 0x7E)) ++j;
    if (j < length) ++j;
    add_span(at + i, at + j);
    i = j - 1;
  }
  if (spanCount) merged(fd, write_piece);
}

static const char* check(int fd, uint64_t size) {
  if (size > imageRoom) image = realloc(image, imageRoom = size);
  uint64_t tailAt = size > TAIL ? size - TAIL : 0;
  add_span(tailAt, size);
  merged(fd, read_piece);
  /* Readers take the last end-record signature that stands in the tail. */
  uint64_t end = size;
  for (uint64_t p = size >= 22 ? size - 22 + 1 : 0; p-- > tailAt;) {
    if (memcmp(image + p, "PK\5\6", 4) == 0) {
      end = p;
      break;
    }
  }
  if (end == size) return "no end record";
  const unsigned char* e = image + end;
  uint64_t cdAt = le32(e + 16), cdEnd = cdAt + le32(e + 12);
  unsigned entries = le16(e + 10);
  if (cdEnd > end) return "bad directory";
  if (cdAt < tailAt) {
    add_span(cdAt, tailAt);
    merged(fd, read_piece);
  }
  uint64_t low = cdAt < tailAt ? cdAt : tailAt; /* read from here to the end already */
  uint64_t p = cdAt;
  for (unsigned k = 0; k < entries; ++k) {
    if (p + 46 > cdEnd || le32(image + p) != 0x02014B50) return "bad central header";
    uint64_t local = le32(image + p + 42), n = le16(image + p + 28);
    if (local + 30 + n > low) {
      if (local < low) add_span(local, low);
    } else {
      add_span(local, local + 30 + n);
    }
    p += 46 + n + le16(image + p + 30) + le16(image + p + 32);
  }
  merged(fd, read_piece);
  wrote = 0;
  p = cdAt;
  for (unsigned k = 0; k < entries; ++k) {
    unsigned n = le16(image + p + 28), x = le16(image + p + 30), c = le16(image + p + 32);
    if (c) clean_comment(fd, p + 46 + n + x, c);
    p += 46 + n + x + c;
  }
  unsigned c = le16(e + 20);
  if (c && end + 22 + c <= size) clean_comment(fd, end + 22, c);
  return wrote ? "cleaned" : "read";
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: floor2 DIR\n");
    return 2;
  }
  if (chdir(argv[1]) != 0) {
    perror(argv[1]);
    return 2;
  }
  static char out[1 << 16];
  setvbuf(stdout, out, _IOFBF, sizeof out);
  memset(spaces, ' ', sizeof spaces);
  struct dirent** list;
  int count = scandir(".", &list, wanted, bytewise);
  if (count < 0) {
    perror(argv[1]);
    return 2;
  }
  for (int i = 0; i < count; ++i) {
    const char* name = list[i]->d_name;
    const char* what = "not opened";
    wrote = 0;
    int fd = open(name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = open(name, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        flock(fd, LOCK_EX | LOCK_NB) == 0) {
      what = check(fd, (uint64_t)st.st_size);
      if (wrote) {
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        futimens(fd, times);
      }
    }
    if (fd >= 0) close(fd);
    if (strcmp(what, "read") != 0 && strcmp(what, "cleaned") != 0) failed = 1;
    printf("%-12s:  %s\r\n", name, what);
    free(list[i]);
  }
  free(list);
  return failed ? 1 : 0;
}
