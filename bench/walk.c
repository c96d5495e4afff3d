/* A bare record walk, the yardstick for pelmorix's own walk.
 *
 * Usage: walk buffered|piece DIR
 *
 * For every *.zip of DIR (the floor's search, open, lock, time and close) it walks the
 * records from offset 0 as pelmorix does: signature, the fixed pieces of each record,
 * name, extra field and data passed over, comments read in 255-byte chunks (not
 * scrubbed), and writes one line with the entry count. "buffered" serves the pieces from
 * a 64 KiB window that one pread at the current position fills; "piece" makes one pread
 * per piece, what the walk costs without a buffer. */
#define _GNU_SOURCE
#include <stdint.h>
#include <sys/file.h>

#include "search.h"

enum { WindowSize = 64 * 1024, ChunkSize = 255 };

struct archive {
  int fd;
  int buffered;
  uint64_t position;
  uint64_t windowStart;
  uint32_t windowLength;
  int filled;
  unsigned char window[WindowSize];
};

static uint32_t read_piece(struct archive* a, unsigned char* out, uint32_t count) {
  if (!a->buffered) {
    ssize_t got = pread(a->fd, out, count, (off_t)a->position);
    if (got < 0) exit(3);
    a->position += (uint64_t)got;
    return (uint32_t)got;
  }
  uint64_t end = a->windowStart + a->windowLength;
  int inside = a->position >= a->windowStart && a->position <= end;
  /* A short window ends at the end of the file: what it lacks is not there. */
  if (!a->filled || !inside || (a->position + count > end && a->windowLength == WindowSize)) {
    ssize_t got = pread(a->fd, a->window, WindowSize, (off_t)a->position);
    if (got < 0) exit(3);
    a->windowStart = a->position;
    a->windowLength = (uint32_t)got;
    a->filled = 1;
    end = a->windowStart + a->windowLength;
  }
  uint64_t have = end > a->position ? end - a->position : 0;
  uint32_t n = have < count ? (uint32_t)have : count;
  memcpy(out, a->window + (a->position - a->windowStart), n);
  a->position += n;
  return n;
}

static uint32_t le16(const unsigned char* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }
static uint32_t le32(const unsigned char* p) { return le16(p) | le16(p + 2) << 16; }

static void pass_comment(struct archive* a, uint32_t length) {
  unsigned char chunk[ChunkSize];
  while (length > 0) {
    uint32_t want = length < ChunkSize ? length : ChunkSize;
    read_piece(a, chunk, want);
    length -= want;
  }
}

/* Gives the entry count, or -1 for anything that is not a ZIP the walk gets through. */
static long walk(struct archive* a) {
  unsigned char piece[34];
  long entries = 0;
  for (;;) {
    if (read_piece(a, piece, 4) < 4) return -1;
    uint32_t sig = le32(piece);
    if (sig == 0x04034B50) {
      if (read_piece(a, piece, 26) < 26) return -1;
      a->position += (uint64_t)le16(piece + 22) + le16(piece + 24) + le32(piece + 14);
    } else if (sig == 0x02014B50) {
      ++entries;
      if (read_piece(a, piece, 34) < 34) return -1;
      uint32_t skip = le16(piece + 24) + le16(piece + 26), comment = le16(piece + 28);
      if (read_piece(a, piece, 8) < 8) return -1;
      a->position += skip;
      pass_comment(a, comment);
    } else if (sig == 0x06054B50) {
      if (read_piece(a, piece, 18) < 18) return -1;
      pass_comment(a, le16(piece + 16));
      return entries;
    } else {
      return -1;
    }
  }
}

int main(int argc, char** argv) {
  if (argc != 3 || (strcmp(argv[1], "buffered") != 0 && strcmp(argv[1], "piece") != 0)) {
    fprintf(stderr, "usage: walk buffered|piece DIR\n");
    return 2;
  }
  struct found* list;
  size_t count = find_archives(argv[2], &list);
  static struct archive a;
  a.buffered = strcmp(argv[1], "buffered") == 0;
  int failures = 0;
  for (size_t i = 0; i < count; ++i) {
    int fd = open(list[i].name, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IWUSR) ||
        flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ++failures;
      if (fd >= 0) close(fd);
      continue;
    }
    a.fd = fd;
    a.position = a.windowStart = 0;
    a.windowLength = 0;
    a.filled = 0;
    long entries = walk(&a);
    futimens(fd, list[i].times);
    close(fd);
    if (entries < 0) ++failures;
    char line[512];
    int n = snprintf(line, sizeof line, "%-12s:  %3ld File(s) in ZIP\r\n", list[i].name, entries);
    if (write(1, line, (size_t)n) != n) return 1;
  }
  return failures ? 1 : 0;
}
