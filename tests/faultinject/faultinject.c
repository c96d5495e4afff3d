/* A test-only fault injector, loaded into the program under test with LD_PRELOAD.

   FI_RULES holds rules separated by ';', each  FUNCTION:PATTERN:NTH[:COUNT[:ERRNO]]
     FUNCTION  open (open, open64, openat, openat64 and their _2 forms), pread (pread,
               pread64), pwrite (pwrite, pwrite64), read, write, close, futimens, flock,
               fstat (fstat, fstat64), lseek (lseek, lseek64), ftruncate (ftruncate,
               ftruncate64)
     PATTERN   an fnmatch(3) pattern, without flags, so '*' also matches '/', for the path
               the file was opened by, exactly as the program passed it; standard input,
               output and error are named <stdin>, <stdout> and <stderr>
     NTH       the first call that fails, counting from 1 among the calls the rule matches
     COUNT     how many calls fail from there on (default 1; 0 means every later one)
     ERRNO     a name such as EIO, or a decimal number (default EIO)
   Example: FI_RULES="pread:*.zip:2:1:EIO" fails the second pread of a .zip file, once.

   Every rule counts its own matches. A call that some rule fails does nothing and returns
   -1 with errno set; close is the exception: it closes the descriptor first, as Linux does
   when close reports an error. A malformed FI_RULES ends the process with exit code 125.

   FI_DELAY holds FUNCTION:PATTERN:MICROSECONDS: every matching call waits that long first,
   so that a signal can be sent while, say, the writes of a long comment go on.

   FI_SWAP holds PATTERN:FOLDER:TARGET: right before the first open whose path matches
   PATTERN, FOLDER is renamed to FOLDER.listed and a symbolic link FOLDER -> TARGET takes
   its place, as a hostile user would swap a folder between its listing and the open.

   FI_LOG names a file that gets one line per call on a named descriptor or path:
     FUNCTION PATH RESULT    (RESULT is the return value, or "fail" and the errno's name)

   The program under test has one thread, so nothing here locks. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

enum Family {
  FamOpen,
  FamPread,
  FamPwrite,
  FamRead,
  FamWrite,
  FamClose,
  FamFutimens,
  FamFlock,
  FamFstat,
  FamLseek,
  FamFtruncate,
  FamCount
};
static const char* const FamilyNames[FamCount] = {"open",  "pread", "pwrite",   "read",
                                                  "write", "close", "futimens", "flock",
                                                  "fstat", "lseek", "ftruncate"};

struct Rule {
  enum Family family;
  char pattern[512];
  long nth;
  long count;
  int error;
  long seen;
};

#define MaxRules 32
#define MaxFds 1024
static struct Rule rules[MaxRules];
static int ruleCount;
static int initialised;
static char* fdPaths[MaxFds];
static int logFd = -1;
static struct Rule delay; /* nth holds the microseconds; family FamCount when unset */
static char swapPattern[512], swapFolder[512], swapTarget[512];
static int swapPending;

static const struct {
  const char* name;
  int value;
} ErrnoNames[] = {
    {"EPERM", EPERM},         {"ENOENT", ENOENT},
    {"EINTR", EINTR},         {"EIO", EIO},
    {"ENXIO", ENXIO},         {"EBADF", EBADF},
    {"EAGAIN", EAGAIN},       {"EWOULDBLOCK", EWOULDBLOCK},
    {"ENOMEM", ENOMEM},       {"EACCES", EACCES},
    {"EBUSY", EBUSY},         {"EEXIST", EEXIST},
    {"ENODEV", ENODEV},       {"ENOTDIR", ENOTDIR},
    {"EISDIR", EISDIR},       {"EINVAL", EINVAL},
    {"ENFILE", ENFILE},       {"EMFILE", EMFILE},
    {"EFBIG", EFBIG},         {"ENOSPC", ENOSPC},
    {"ESPIPE", ESPIPE},       {"EROFS", EROFS},
    {"EPIPE", EPIPE},         {"ENAMETOOLONG", ENAMETOOLONG},
    {"ELOOP", ELOOP},         {"EOVERFLOW", EOVERFLOW},
    {"ENOMEDIUM", ENOMEDIUM}, {"EDQUOT", EDQUOT},
    {"ETXTBSY", ETXTBSY},     {"ENOLCK", ENOLCK},
    {"ESTALE", ESTALE},       {"ENOTSUP", ENOTSUP},
};

static void* Next(const char* name) {
  void* fn = dlsym(RTLD_NEXT, name);
  if (!fn) {
    fprintf(stderr, "faultinject: no next %s\n", name);
    _exit(125);
  }
  return fn;
}
/* The C library's own function, looked up on first use. */
#define REAL(type, name)                                                  \
  static type real_##name;                                                \
  if (!real_##name) {                                                     \
    void* found = Next(#name); /* ISO C has no object-to-function cast */ \
    memcpy(&real_##name, &found, sizeof found);                           \
  }

typedef ssize_t (*WriteFn)(int, const void*, size_t);
typedef int (*OpenFn)(const char*, int, ...);

static void Malformed(const char* rule) {
  fprintf(stderr, "faultinject: bad rule \"%s\" in FI_RULES\n", rule);
  _exit(125);
}

static int ParseErrno(const char* text, const char* rule) {
  for (size_t i = 0; i < sizeof ErrnoNames / sizeof ErrnoNames[0]; ++i)
    if (strcmp(text, ErrnoNames[i].name) == 0) return ErrnoNames[i].value;
  char* end;
  long value = strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value <= 0) Malformed(rule);
  return (int)value;
}

static const char* ErrnoName(int value) {
  for (size_t i = 0; i < sizeof ErrnoNames / sizeof ErrnoNames[0]; ++i)
    if (ErrnoNames[i].value == value) return ErrnoNames[i].name;
  static char number[16];
  snprintf(number, sizeof number, "%d", value);
  return number;
}

static long ParseCount(const char* text, const char* rule, long least) {
  char* end;
  long value = strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value < least) Malformed(rule);
  return value;
}

static void ParseRule(char* text) {
  char whole[1024];
  snprintf(whole, sizeof whole, "%s", text);
  if (ruleCount == MaxRules) Malformed(whole);
  struct Rule* rule = &rules[ruleCount];
  char* fields[5] = {0};
  int n = 0;
  for (char *save = NULL, *field = strtok_r(text, ":", &save); field;
       field = strtok_r(NULL, ":", &save)) {
    if (n == 5) Malformed(whole);
    fields[n++] = field;
  }
  if (n < 3) Malformed(whole);
  int family = 0;
  while (family < FamCount && strcmp(fields[0], FamilyNames[family]) != 0) ++family;
  if (family == FamCount) Malformed(whole);
  rule->family = (enum Family)family;
  if (strlen(fields[1]) >= sizeof rule->pattern) Malformed(whole);
  strcpy(rule->pattern, fields[1]);
  rule->nth = ParseCount(fields[2], whole, 1);
  rule->count = n > 3 ? ParseCount(fields[3], whole, 0) : 1;
  rule->error = n > 4 ? ParseErrno(fields[4], whole) : EIO;
  rule->seen = 0;
  ++ruleCount;
}

/* Splits A:B:C into its three fields, each shorter than 500 bytes. */
static void SplitThree(const char* text, char fields[3][512]) {
  char copy[1600];
  snprintf(copy, sizeof copy, "%s", text);
  char* save = NULL;
  for (int i = 0; i < 3; ++i) {
    const char* field = strtok_r(i == 0 ? copy : NULL, ":", &save);
    if (!field || strlen(field) >= 500) Malformed(text);
    strcpy(fields[i], field);
  }
}

static void Init(void) {
  if (initialised) return;
  initialised = 1;
  fdPaths[0] = strdup("<stdin>");
  fdPaths[1] = strdup("<stdout>");
  fdPaths[2] = strdup("<stderr>");
  const char* spec = getenv("FI_RULES");
  if (spec) {
    char* copy = strdup(spec);
    for (char *save = NULL, *text = strtok_r(copy, ";", &save); text;
         text = strtok_r(NULL, ";", &save))
      ParseRule(text);
    free(copy);
  }
  delay.family = FamCount;
  char fields[3][512];
  const char* wait = getenv("FI_DELAY");
  if (wait && *wait) {
    SplitThree(wait, fields);
    int family = 0;
    while (family < FamCount && strcmp(fields[0], FamilyNames[family]) != 0) ++family;
    if (family == FamCount) Malformed(wait);
    delay.family = (enum Family)family;
    strcpy(delay.pattern, fields[1]);
    delay.nth = ParseCount(fields[2], wait, 0);
  }
  const char* swap = getenv("FI_SWAP");
  if (swap && *swap) {
    SplitThree(swap, fields);
    strcpy(swapPattern, fields[0]);
    strcpy(swapFolder, fields[1]);
    strcpy(swapTarget, fields[2]);
    swapPending = 1;
  }
  const char* log = getenv("FI_LOG");
  if (log && *log) {
    REAL(OpenFn, open);
    logFd = real_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  }
}

__attribute__((constructor)) static void InitAtLoad(void) { Init(); }

/* Swaps the folder once, before the first open that matches. */
static void MaybeSwap(const char* path) {
  if (!swapPending || !path || fnmatch(swapPattern, path, 0) != 0) return;
  swapPending = 0;
  char listed[520];
  snprintf(listed, sizeof listed, "%s.listed", swapFolder);
  if (rename(swapFolder, listed) != 0 || symlink(swapTarget, swapFolder) != 0) {
    fprintf(stderr, "faultinject: could not swap %s for a link to %s\n", swapFolder, swapTarget);
    _exit(125);
  }
}

/* The errno to fail this call with, or 0 to let it through. */
static int Decide(enum Family family, const char* path) {
  Init();
  if (!path) return 0;
  if (family == FamOpen) MaybeSwap(path);
  if (delay.family == family && fnmatch(delay.pattern, path, 0) == 0) usleep((useconds_t)delay.nth);
  int error = 0;
  for (int i = 0; i < ruleCount; ++i) {
    struct Rule* rule = &rules[i];
    if (rule->family != family || fnmatch(rule->pattern, path, 0) != 0) continue;
    ++rule->seen;
    if (rule->seen >= rule->nth && (rule->count == 0 || rule->seen < rule->nth + rule->count) &&
        !error)
      error = rule->error;
  }
  return error;
}

static const char* PathOf(int fd) {
  Init();
  return fd >= 0 && fd < MaxFds ? fdPaths[fd] : NULL;
}

static void Remember(int fd, const char* path) {
  if (fd < 0 || fd >= MaxFds) return;
  free(fdPaths[fd]);
  fdPaths[fd] = strdup(path);
}

/* No free here: close may be called from the program's signal handler, which must never
   meet the allocator's lock; the few names left behind are the price. */
static void Forget(int fd) {
  if (fd < 0 || fd >= MaxFds) return;
  fdPaths[fd] = NULL;
}

/* Writes one log line and leaves errno as the call set it. */
static void Log(enum Family family, const char* path, long result, int injected) {
  if (logFd < 0 || !path) return;
  int saved = errno;
  char line[1200];
  int n = injected ? snprintf(line, sizeof line, "%s %s fail %s\n", FamilyNames[family], path,
                              ErrnoName(injected))
                   : snprintf(line, sizeof line, "%s %s %ld\n", FamilyNames[family], path, result);
  REAL(WriteFn, write);
  if (n > 0) (void)!real_write(logFd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
  errno = saved;
}

/* Gives -1 with errno set to `error`. */
static long Fail(int error) {
  errno = error;
  return -1;
}

static int Opened(const char* path, int fd, int injected) {
  if (!injected && fd >= 0) Remember(fd, path);
  Log(FamOpen, path, fd, injected);
  return fd;
}

static mode_t ModeOf(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

#define OPEN_WRAPPER(name)                                                    \
  int name(const char* path, int flags, ...) {                                \
    va_list args;                                                             \
    va_start(args, flags);                                                    \
    mode_t mode = ModeOf(flags, args);                                        \
    va_end(args);                                                             \
    int injected = Decide(FamOpen, path);                                     \
    REAL(OpenFn, name);                                                       \
    int fd = injected ? (int)Fail(injected) : real_##name(path, flags, mode); \
    return Opened(path, fd, injected);                                        \
  }
OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)

typedef int (*OpenAtFn)(int, const char*, int, ...);
#define OPENAT_WRAPPER(name)                                                         \
  int name(int dirfd, const char* path, int flags, ...) {                            \
    va_list args;                                                                    \
    va_start(args, flags);                                                           \
    mode_t mode = ModeOf(flags, args);                                               \
    va_end(args);                                                                    \
    int injected = Decide(FamOpen, path);                                            \
    REAL(OpenAtFn, name);                                                            \
    int fd = injected ? (int)Fail(injected) : real_##name(dirfd, path, flags, mode); \
    return Opened(path, fd, injected);                                               \
  }
OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)

/* The forms that _FORTIFY_SOURCE builds call. */
typedef int (*Open2Fn)(const char*, int);
#define OPEN2_WRAPPER(name)                                             \
  int name(const char* path, int flags) {                               \
    int injected = Decide(FamOpen, path);                               \
    REAL(Open2Fn, name);                                                \
    int fd = injected ? (int)Fail(injected) : real_##name(path, flags); \
    return Opened(path, fd, injected);                                  \
  }
OPEN2_WRAPPER(__open_2)
OPEN2_WRAPPER(__open64_2)

typedef int (*OpenAt2Fn)(int, const char*, int);
#define OPENAT2_WRAPPER(name)                                                  \
  int name(int dirfd, const char* path, int flags) {                           \
    int injected = Decide(FamOpen, path);                                      \
    REAL(OpenAt2Fn, name);                                                     \
    int fd = injected ? (int)Fail(injected) : real_##name(dirfd, path, flags); \
    return Opened(path, fd, injected);                                         \
  }
OPENAT2_WRAPPER(__openat_2)
OPENAT2_WRAPPER(__openat64_2)

/* A call on a descriptor: fail it when a rule says so, else make it, and log it. */
#define FD_CALL(family, fd, call)                           \
  do {                                                      \
    const char* path = PathOf(fd);                          \
    int injected = Decide(family, path);                    \
    long result = injected ? Fail(injected) : (long)(call); \
    Log(family, path, result, injected);                    \
    return result;                                          \
  } while (0)

typedef ssize_t (*PreadFn)(int, void*, size_t, off_t);
ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  REAL(PreadFn, pread);
  FD_CALL(FamPread, fd, real_pread(fd, buffer, count, offset));
}

typedef ssize_t (*Pread64Fn)(int, void*, size_t, off64_t);
ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
  REAL(Pread64Fn, pread64);
  FD_CALL(FamPread, fd, real_pread64(fd, buffer, count, offset));
}

typedef ssize_t (*PwriteFn)(int, const void*, size_t, off_t);
ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  REAL(PwriteFn, pwrite);
  FD_CALL(FamPwrite, fd, real_pwrite(fd, buffer, count, offset));
}

typedef ssize_t (*Pwrite64Fn)(int, const void*, size_t, off64_t);
ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset) {
  REAL(Pwrite64Fn, pwrite64);
  FD_CALL(FamPwrite, fd, real_pwrite64(fd, buffer, count, offset));
}

typedef ssize_t (*ReadFn)(int, void*, size_t);
ssize_t read(int fd, void* buffer, size_t count) {
  REAL(ReadFn, read);
  FD_CALL(FamRead, fd, real_read(fd, buffer, count));
}

ssize_t write(int fd, const void* buffer, size_t count) {
  REAL(WriteFn, write);
  FD_CALL(FamWrite, fd, real_write(fd, buffer, count));
}

typedef int (*FutimensFn)(int, const struct timespec*);
int futimens(int fd, const struct timespec times[2]) {
  REAL(FutimensFn, futimens);
  FD_CALL(FamFutimens, fd, real_futimens(fd, times));
}

typedef int (*FlockFn)(int, int);
int flock(int fd, int operation) {
  REAL(FlockFn, flock);
  FD_CALL(FamFlock, fd, real_flock(fd, operation));
}

typedef int (*FstatFn)(int, struct stat*);
int fstat(int fd, struct stat* info) {
  REAL(FstatFn, fstat);
  FD_CALL(FamFstat, fd, real_fstat(fd, info));
}

typedef int (*Fstat64Fn)(int, struct stat64*);
int fstat64(int fd, struct stat64* info) {
  REAL(Fstat64Fn, fstat64);
  FD_CALL(FamFstat, fd, real_fstat64(fd, info));
}

typedef off_t (*LseekFn)(int, off_t, int);
off_t lseek(int fd, off_t offset, int whence) {
  REAL(LseekFn, lseek);
  FD_CALL(FamLseek, fd, real_lseek(fd, offset, whence));
}

typedef off64_t (*Lseek64Fn)(int, off64_t, int);
off64_t lseek64(int fd, off64_t offset, int whence) {
  REAL(Lseek64Fn, lseek64);
  FD_CALL(FamLseek, fd, real_lseek64(fd, offset, whence));
}

typedef int (*FtruncateFn)(int, off_t);
int ftruncate(int fd, off_t size) {
  REAL(FtruncateFn, ftruncate);
  FD_CALL(FamFtruncate, fd, real_ftruncate(fd, size));
}

typedef int (*Ftruncate64Fn)(int, off64_t);
int ftruncate64(int fd, off64_t size) {
  REAL(Ftruncate64Fn, ftruncate64);
  FD_CALL(FamFtruncate, fd, real_ftruncate64(fd, size));
}

typedef int (*CloseFn)(int);
int close(int fd) {
  REAL(CloseFn, close);
  const char* path = PathOf(fd);
  int injected = Decide(FamClose, path);
  int result = real_close(fd);
  Forget(fd); /* Linux releases the descriptor even when close fails */
  if (injected) result = (int)Fail(injected);
  Log(FamClose, path, result, injected);
  return result;
}
