// The host on POSIX systems.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "host/host.h"
#include "host/posix_listing.h"
#include "host/posix_shared.h"
#include "host/posix_terminal.h"
#include "host/wildcard.h"

namespace pelmorix {
namespace {

// What kind of call failed: some errors mean one thing on a read and another on a write.
enum class Call { Open, ArchiveRead, ArchiveWrite, Write, Other };

// Host errors become result numbers of the same meaning.
uint16_t ResultFromErrno(int error, Call call) {
  switch (error) {
    case 0:
      return 0;
    case ENOENT:
      return FileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
      return PathNotFound;
    case EMFILE:
    case ENFILE:
      return TooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ELOOP:
      return AccessDenied;
    case EBADF:
      return InvalidHandle;
    case EWOULDBLOCK:
      return call == Call::Open ? SharingViolation : GeneralFailure;
    case EIO:
      if (call == Call::ArchiveRead) return DiskReadError;
      return (call == Call::ArchiveWrite || call == Call::Write) ? WriteFault : GeneralFailure;
    case ENOSPC:
    case EDQUOT:
    case EPIPE:
      return DiskFull;
    case EROFS:
      return WriteProtected;
    case ENXIO:
    case ENODEV:
#ifdef ENOMEDIUM
    case ENOMEDIUM:
#endif
      return DriveNotReady;
    case ESPIPE:
    case EINVAL:
      // The positioned read or write of the archive is where its seek happens.
      return (call == Call::ArchiveRead || call == Call::ArchiveWrite) ? SeekError : GeneralFailure;
    default:
      return GeneralFailure;
  }
}

std::string HostPath(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

FileStamp StampOf(const struct stat& st) {
  return FileStamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_atim.tv_sec, st.st_atim.tv_nsec};
}

enum class WhenFull { Wait, GiveUp };

// Writes all of `bytes`; false with errno set when the OS refuses. `put`, where given,
// counts the bytes written.
bool WriteAll(int fd, std::string_view bytes, WhenFull whenFull, size_t* put = nullptr) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && whenFull == WhenFull::Wait) {
        WaitFor(fd, POLLOUT);
        continue;
      }
      return false;
    }
    if (written == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
    if (put != nullptr) *put += static_cast<size_t>(written);
  }
  return true;
}

// Reads until `count` bytes are there or the file ends: some file systems (network, FUSE)
// give fewer bytes than asked before the end. Where the file is known to end (`knownEnd`),
// no read is tried there, so reading up to the end costs no call that finds nothing.
uint16_t ReadFully(int fd, uint64_t position, uint8_t* buffer, uint32_t count, uint32_t& got,
                   Call call, std::optional<uint64_t> knownEnd = std::nullopt) {
  got = 0;
  while (got < count && (!knownEnd || position + got < *knownEnd)) {
    ssize_t n = ::pread(fd, buffer + got, count - got, static_cast<off_t>(position + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ResultFromErrno(errno, call);
    }
    if (n == 0) break;
    got += static_cast<uint32_t>(n);
  }
  return 0;
}

// A standard descriptor that is closed would be handed to the first archive opened, and
// the report written into it. Hold each one with /dev/null: read-only for output, so a
// write there still fails as it would on the closed descriptor.
void HoldStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int held = ::open("/dev/null", fd == 2 ? O_WRONLY : O_RDONLY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

bool HasWildcards(std::string_view pattern) {
  return pattern.find_first_of("*?") != std::string_view::npos;
}

// The host's words for a failure. Safe in a signal handler: no allocation, no locale.
const char* ReasonText(int error) {
  switch (error) {
    case EPERM:
      return "Operation not permitted";
    case EACCES:
      return "Permission denied";
    case EROFS:
      return "Read-only file system";
    case EIO:
      return "Input/output error";
    case EBADF:
      return "Bad file descriptor";
    case EINVAL:
      return "Invalid argument";
    case ENOSYS:
      return "Function not implemented";
    case ENOSPC:
      return "No space left on device";
    case EDQUOT:
      return "Disk quota exceeded";
    case ENOENT:
      return "No such file or directory";
    case ENOTDIR:
      return "Not a directory";
    case ENAMETOOLONG:
      return "File name too long";
    case ELOOP:
      return "Too many levels of symbolic links";
    case EMFILE:
      return "Too many open files";
    case ENFILE:
      return "Too many open files in system";
    case ENOMEM:
      return "Cannot allocate memory";
    default:
      return "Unknown error";
  }
}

void WriteRaw(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
}

// The archive's date and time is its modification time; an access time that a read moved
// is no date lost.
bool SameModification(const struct stat& st, const struct timespec times[2]) {
  return st.st_mtim.tv_sec == times[1].tv_sec && st.st_mtim.tv_nsec == times[1].tv_nsec;
}

// What the end of the run must put right, kept where a signal handler can reach it. The
// program changes it only with the ending signals held, or with single stores in an order
// that leaves it true at every instant.
constexpr int MaxHeldLogs = 16;
constexpr size_t OutputGathered = 8 * 1024;
struct EndState {
  char output[OutputGathered] = {};  // standard output gathered, not yet handed over
  volatile sig_atomic_t outputUsed = 0;
  volatile sig_atomic_t archiveFd = -1;
  volatile sig_atomic_t timesMayHaveMoved = 0;  // set before any write, so never too late
  struct timespec times[2] = {};                // access, modification, as at the open
  char notice[1024] = {};                       // the times-lost line, without its reason
  volatile sig_atomic_t noticeLength = 0;
  int logFds[MaxHeldLogs] = {};
  volatile sig_atomic_t logCount = 0;
};
EndState endState;

// The one end of every run: nothing is half-written (each piece of an archive is one
// positioned write), so what is left is to hand over the output gathered, give the open
// archive its times back, close it, make the logs durable and give the terminal its mode
// back. Safe in a signal handler.
void EndRun() {
  if (size_t used = static_cast<size_t>(endState.outputUsed); used > 0) {
    endState.outputUsed = 0;
    WriteRaw(STDOUT_FILENO, endState.output, used);
  }
  PosixTerminal::RestoreMode();
  int fd = endState.archiveFd;
  if (fd >= 0) {
    endState.archiveFd = -1;
    if (endState.timesMayHaveMoved && ::futimens(fd, endState.times) != 0) {
      int error = errno;
      struct stat st;
      if (::fstat(fd, &st) != 0 || !SameModification(st, endState.times)) {
        WriteRaw(STDERR_FILENO, endState.notice, static_cast<size_t>(endState.noticeLength));
        const char* reason = ReasonText(error);
        WriteRaw(STDERR_FILENO, reason, std::strlen(reason));
        WriteRaw(STDERR_FILENO, "\n", 1);
      }
    }
    ::close(fd);
  }
  int logs = endState.logCount;
  endState.logCount = 0;
  for (int i = 0; i < logs; ++i) {
    ::fsync(endState.logFds[i]);
    ::close(endState.logFds[i]);
  }
}

// A coverage build's counters are written at exit, which _Exit and a signal skip: these are
// null in any other build.
extern "C" void __gcov_dump() __attribute__((weak));
extern "C" int __llvm_profile_write_file() __attribute__((weak));

void WriteCoverage() {
  if (__gcov_dump != nullptr) __gcov_dump();
  if (__llvm_profile_write_file != nullptr) __llvm_profile_write_file();
}

void EndOnSignal(int signal) {
  EndRun();
  WriteCoverage();
  // End as the signal would have ended the run, so that the caller sees it.
  ::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

void CatchEndingSignals() {
  struct sigaction end = {};
  end.sa_handler = EndOnSignal;
  sigemptyset(&end.sa_mask);
  for (int signal : EndingSignals) sigaddset(&end.sa_mask, signal);
  for (int signal : EndingSignals) {
    struct sigaction previous;
    // A signal the caller ignores (nohup) stays ignored.
    if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    ::sigaction(signal, &end, nullptr);
  }
  // A write past the file-size limit then fails with EFBIG, as a failed write.
  std::signal(SIGXFSZ, SIG_IGN);
}

class PosixHost final : public Host {
 public:
  PosixHost(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
      // Each argument is split again, so blanks inside a quoted one separate words too.
      std::string word;
      for (const char* c = argv[i]; *c != '\0'; ++c) {
        if (static_cast<unsigned char>(*c) <= 32) {
          if (!word.empty()) arguments_.push_back(std::move(word));
          word.clear();
        } else {
          word += *c;
        }
      }
      if (!word.empty()) arguments_.push_back(std::move(word));
    }
    std::signal(SIGPIPE, SIG_IGN);
    HoldStandardDescriptors();
    // Output that no one reads as it comes (a file, or a device that is no terminal) is
    // gathered into larger writes; a terminal or a pipe gets every line as it ends.
    struct stat out;
    gatherOutput_ =
        ::fstat(STDOUT_FILENO, &out) == 0 &&
        (S_ISREG(out.st_mode) || (S_ISCHR(out.st_mode) && ::isatty(STDOUT_FILENO) == 0));
    CatchEndingSignals();
  }

  std::vector<std::string> Arguments() override { return arguments_; }

  std::optional<std::string> Environment(const std::string& name) override {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  FoundFiles FindFiles(const std::string& directoryPart, const std::string& pattern) override {
    // Only the spec's own backslashes are separators; a backslash that a name on this
    // system holds is part of that name.
    std::string prefix = HostPath(directoryPart);
    std::string folder = prefix.empty() ? std::string(".") : prefix;
    if (!listing_.List(folder)) return FoundFiles::NotListed(ReasonText(listing_.Error()));
    const NameList& listed = *listing_.Names();
    std::vector<uint32_t> picks;
    if (HasWildcards(pattern)) {
      // The listing is in name order, so the matches are too.
      for (uint32_t i = 0; i < listed.size(); ++i) {
        if (MatchesWildcard(listed[i], pattern)) picks.push_back(i);
      }
    } else {
      // A spec without wildcards names one file (in any case): look it up, so that a
      // shell's expansion into thousands of specs does not read the folder each time.
      std::string_view literal = pattern;
      if (!literal.empty() && literal.back() == '.') literal.remove_suffix(1);
      for (uint32_t i : listing_.WithFoldedName(literal)) {
        if (MatchesWildcard(listed[i], pattern)) picks.push_back(i);
      }
    }
    return FoundFiles(prefix, listing_.Folder(), listing_.Names(), std::move(picks));
  }

  uint16_t OpenArchive(const FoundFile& found, HostHandle& handle, FileStamp& stamp,
                       uint64_t& size) override {
    constexpr int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // The name is opened in the folder that was listed, so a folder swapped for another
    // (or for a link) since then cannot put another file in its place.
    bool inFolder = found.Folder >= 0 && found.Folder == listing_.Folder();
    int folder = inFolder ? listing_.Folder() : AT_FDCWD;
    const char* name = inFolder ? found.Name.c_str() : found.Path.c_str();
    // Reading without moving the access time lets an archive that is not written keep its
    // times without setting them again; only the file's owner (or root) may ask for it.
    bool noAccessTime = true;
    int fd = ::openat(folder, name, flags | O_NOATIME);
    if (fd < 0 && errno == EPERM) {
      noAccessTime = false;
      fd = ::openat(folder, name, flags);
    }
    if (fd < 0) return ResultFromErrno(errno, Call::Open);
    struct stat st;
    uint16_t result = 0;
    if (::fstat(fd, &st) != 0) {
      result = ResultFromErrno(errno, Call::Open);
    } else if (!S_ISREG(st.st_mode) || (st.st_mode & S_IWUSR) == 0) {
      // A file whose owner may not write it is read-only, even for root.
      result = AccessDenied;
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      result = ResultFromErrno(errno, Call::Open);
    }
    if (result != 0) {
      ::close(fd);
      return result;
    }
    handle = fd;
    stamp = StampOf(st);
    size = static_cast<uint64_t>(st.st_size);
    openArchive_ = FileIdentity{true, st.st_dev, st.st_ino, static_cast<uint64_t>(st.st_size)};
    closedArchive_ = FileIdentity{};
    archiveTimes_ = ArchiveTimes{noAccessTime, false, stamp};
    // The end of the run looks at the rest only once it sees the descriptor, stored last.
    endState.archiveFd = -1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    endState.times[0] = st.st_atim;
    endState.times[1] = st.st_mtim;
    endState.noticeLength = 0;
    endState.timesMayHaveMoved = noAccessTime ? 0 : 1;  // a read may move the access time
    std::atomic_signal_fence(std::memory_order_seq_cst);
    endState.archiveFd = fd;
    return 0;
  }

  uint16_t ReadAt(HostHandle handle, uint64_t position, uint8_t* buffer, uint32_t count,
                  uint32_t& got) override {
    // The archive never grows while it is open: only bytes that were read are written back.
    return ReadFully(handle, position, buffer, count, got, Call::ArchiveRead, openArchive_.size);
  }

  uint16_t WriteAt(HostHandle handle, uint64_t position, const uint8_t* buffer, uint32_t count,
                   uint32_t& put) override {
    put = 0;
    while (put < count) {
      // Marked before the write: an end that comes right after it must set the times back.
      archiveTimes_.written = true;
      endState.timesMayHaveMoved = 1;
      ssize_t n = ::pwrite(handle, buffer + put, count - put, static_cast<off_t>(position + put));
      if (n < 0) {
        if (errno == EINTR) continue;
        return ResultFromErrno(errno, Call::ArchiveWrite);
      }
      if (n == 0) break;
      put += static_cast<uint32_t>(n);
    }
    return 0;
  }

  uint16_t SetStamp(HostHandle handle, const FileStamp& stamp, std::string& reason) override {
    // Nothing written and nothing read moved a time: the archive has its times already.
    if (archiveTimes_.noAccessTime && !archiveTimes_.written && archiveTimes_.atOpen == stamp) {
      endState.timesMayHaveMoved = 0;
      return 0;
    }
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(stamp.AccessedSeconds);
    times[0].tv_nsec = static_cast<long>(stamp.AccessedNanoseconds);
    times[1].tv_sec = static_cast<time_t>(stamp.ModifiedSeconds);
    times[1].tv_nsec = static_cast<long>(stamp.ModifiedNanoseconds);
    int failed = ::futimens(handle, times) == 0 ? 0 : errno;
    // Set back or told: the end of the run need not try again.
    endState.timesMayHaveMoved = 0;
    if (failed == 0) return 0;
    // A writer who does not own the file may not set its times (EPERM); when nothing was
    // written, its date and time never moved, and nothing is lost.
    struct stat st;
    if (::fstat(handle, &st) == 0 && SameModification(st, times)) return 0;
    reason = ReasonText(failed);
    return ResultFromErrno(failed, Call::Other);
  }

  void SetTimesLostNotice(std::string_view notice) override {
    // The end of the run writes only the bytes that the length, stored last, covers.
    endState.noticeLength = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    size_t length = std::min(notice.size(), sizeof endState.notice);
    std::memcpy(endState.notice, notice.data(), length);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    endState.noticeLength = static_cast<sig_atomic_t>(length);
  }

  uint16_t CloseArchive(HostHandle handle) override {
    endState.archiveFd = -1;  // before the close, so an end never closes it twice
    closedArchive_ = openArchive_;
    openArchive_ = FileIdentity{};
    // close() releases the descriptor even when it reports a failure; never retry it here.
    return ::close(handle) == 0 ? 0 : ResultFromErrno(errno, Call::Write);
  }

  uint16_t OpenLog(const std::string& name, HostHandle& handle, LogFileInfo& info) override {
    // Never through a symbolic link: whoever may write the log's folder could point it at
    // any file (ELOOP, a log that cannot be opened). Every write goes to the end.
    // Opened or created in one call: two runs starting on a log that is not there yet must
    // not find it missing and then both try to be the one that makes it.
    int fd =
        ::open(HostPath(name).c_str(),
               O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) return ResultFromErrno(errno, Call::Open);
    struct stat st;
    if (::fstat(fd, &st) != 0 || (st.st_mode & S_IWUSR) == 0) {
      ::close(fd);
      return AccessDenied;
    }
    if (openArchive_.Is(st) || closedArchive_.Is(st)) {
      // A log that is the open archive (by name or through a link) would be written into
      // it; DOS refused this with a sharing violation, and so do we. The archive just
      // closed is refused too: its impropriety line would land behind its end record, and
      // dropping an end-of-file mark there would cut its comment short.
      ::close(fd);
      return SharingViolation;
    }
    info.IsDevice = !S_ISREG(st.st_mode);
    info.Size = info.IsDevice ? 0 : static_cast<uint64_t>(st.st_size);
    if (S_ISCHR(st.st_mode)) {
      // A printer or a terminal takes its time; a pipe may not, and is never waited for.
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    handle = HoldLog(fd);
    return 0;
  }

  uint16_t ReadLog(HostHandle handle, uint64_t position, uint8_t* buffer, uint32_t count,
                   uint32_t& got) override {
    // Other runs may append to a log while it is open, so its end is found by reading.
    return ReadFully(handle, position, buffer, count, got, Call::Other);
  }

  uint16_t TruncateLog(HostHandle handle, uint64_t size) override {
    return ::ftruncate(handle, static_cast<off_t>(size)) == 0 ? 0
                                                              : ResultFromErrno(errno, Call::Write);
  }

  uint16_t AppendLog(HostHandle handle, std::string_view data, size_t& put) override {
    put = 0;
    bool written = WriteAll(handle, data, WhenFull::GiveUp, &put);
    return written ? 0 : ResultFromErrno(errno, Call::Write);
  }

  uint16_t SyncLog(HostHandle handle) override {
    return ::fsync(handle) == 0 ? 0 : ResultFromErrno(errno, Call::Write);
  }

  void CloseLog(HostHandle handle) override {
    {
      SignalsHeld held;
      int count = endState.logCount;
      for (int i = 0; i < count; ++i) {
        if (endState.logFds[i] == handle) {
          endState.logFds[i] = endState.logFds[count - 1];
          endState.logCount = count - 1;
          break;
        }
      }
    }
    // Its result is of no use: close() releases the descriptor even when it fails, and a
    // log's failures are never told.
    ::close(handle);
  }

  uint16_t WriteOutput(std::string_view bytes) override {
    // Until a first write has worked, each goes out at once: an output that fails from the
    // start ends the run before any archive is touched.
    if (gatherOutput_ && outputWorked_) {
      if (bytes.size() > OutputGathered - static_cast<size_t>(endState.outputUsed)) {
        if (uint16_t result = FlushOutput(); result != 0) return result;
      }
      if (bytes.size() <= OutputGathered) {
        size_t used = static_cast<size_t>(endState.outputUsed);
        std::memcpy(endState.output + used, bytes.data(), bytes.size());
        // The end of the run hands over only what was copied whole before this store.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        endState.outputUsed = static_cast<sig_atomic_t>(used + bytes.size());
        return 0;
      }
    }
    if (!WriteAll(STDOUT_FILENO, bytes, WhenFull::Wait)) return ResultFromErrno(errno, Call::Write);
    outputWorked_ = true;
    return 0;
  }

  uint16_t FlushOutput() override {
    if (endState.outputUsed == 0) return 0;
    // Held, so that an end of the run during the write cannot hand the bytes over twice.
    SignalsHeld held;
    size_t used = static_cast<size_t>(endState.outputUsed);
    bool written = WriteAll(STDOUT_FILENO, std::string_view(endState.output, used), WhenFull::Wait);
    int error = errno;
    endState.outputUsed = 0;
    return written ? 0 : ResultFromErrno(error, Call::Write);
  }

  void WriteError(std::string_view line) override {
    // After the lines before it, where both go to one file.
    if (uint16_t result = FlushOutput(); result != 0) Exit(result);
    // One write, and no memory asked for: the line that says memory ran out comes here.
    char end = '\n';
    struct iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {&end, 1}};
    while (::writev(STDERR_FILENO, parts, 2) < 0 && errno == EINTR) {
    }
  }

  void BeginKeys() override { terminal_.BeginKeys(); }
  int ReadKey() override { return terminal_.ReadKey(); }
  void EndKeys() override { terminal_.EndKeys(); }

  void TimeOfDay(int& hour, int& minute) override {
    std::time_t now = std::time(nullptr);
    struct tm local;
    if (::localtime_r(&now, &local) == nullptr) {
      hour = minute = 0;
      return;
    }
    hour = local.tm_hour;
    minute = local.tm_min;
  }

  [[noreturn]] void Exit(int code) override {
    SignalsHeld held;  // a signal now would end the run a second time
    if (uint16_t result = FlushOutput(); result != 0) code = result;
    EndRun();
    WriteCoverage();
    std::_Exit(code);
  }

 private:
  struct FileIdentity {
    bool open = false;
    dev_t device = 0;
    ino_t inode = 0;
    uint64_t size = 0;
    bool Is(const struct stat& st) const {
      return open && device == st.st_dev && inode == st.st_ino;
    }
  };

  // What the open archive's times have been through since it was opened.
  struct ArchiveTimes {
    bool noAccessTime = false;
    bool written = false;
    FileStamp atOpen;
  };

  // Keeps a log's descriptor where the end of the run finds it.
  static HostHandle HoldLog(int fd) {
    SignalsHeld held;
    int count = endState.logCount;
    if (count < MaxHeldLogs) {
      endState.logFds[count] = fd;
      endState.logCount = count + 1;
    }
    return fd;
  }

  std::vector<std::string> arguments_;
  FileIdentity openArchive_;
  FileIdentity closedArchive_;  // the last archive closed, until the next one is opened
  ArchiveTimes archiveTimes_;
  FolderListing listing_;
  PosixTerminal terminal_;
  bool gatherOutput_ = false;
  bool outputWorked_ = false;  // a write to standard output has worked
};

}  // namespace

std::unique_ptr<Host> MakeHost(int argc, char** argv) {
  return std::make_unique<PosixHost>(argc, argv);
}

}  // namespace pelmorix
