// The host on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include "host/host.h"
#include "host/wildcard.h"

namespace pelmorix {
namespace {

enum class Call { Open, Read, Write, Other };

// Host errors become result numbers of the same meaning.
uint16_t ResultFromErrno(int error, Call call) {
  switch (error) {
    case 0:
      return 0;
    case ENOENT:
      return 2;
    case ENOTDIR:
    case ENAMETOOLONG:
      return 3;
    case EMFILE:
    case ENFILE:
      return 4;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ELOOP:
      return 5;
    case EBADF:
      return 6;
    case EWOULDBLOCK:
      return call == Call::Open ? 32 : 162;
    case EIO:
      return call == Call::Write ? 160 : call == Call::Read ? 100 : 162;
    case ENOSPC:
    case EDQUOT:
    case EPIPE:
      return 101;
    case EROFS:
      return 150;
    case ENXIO:
    case ENODEV:
#ifdef ENOMEDIUM
    case ENOMEDIUM:
#endif
      return 152;
    case ESPIPE:
    case EINVAL:
      // The positioned read or write is where the seek happens.
      return 156;
    default:
      return 162;
  }
}

std::string HostPath(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

FileStamp StampOf(const struct stat& st) {
  return FileStamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_atim.tv_sec, st.st_atim.tv_nsec};
}

// Writes all of `bytes`; false with errno set when the OS refuses.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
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
  }

  std::vector<std::string> Arguments() override { return arguments_; }

  std::optional<std::string> Environment(const std::string& name) override {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  std::vector<FoundFile> FindFiles(const std::string& directoryPart,
                                   const std::string& pattern) override {
    std::vector<FoundFile> found;
    std::string folder = directoryPart.empty() ? std::string(".") : HostPath(directoryPart);
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return found;
    int dirFd = ::dirfd(dir);
    while (struct dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name.empty() || name[0] == '.') continue;  // hidden, as Samba shows dot files
      if (!MatchesWildcard(name, pattern)) continue;
      struct stat st;
      if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(st.st_mode)) continue;
      found.push_back(FoundFile{std::string(name), StampOf(st)});
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end(),
              [](const FoundFile& a, const FoundFile& b) { return a.Name < b.Name; });
    return found;
  }

  uint16_t OpenArchive(const std::string& path, HostHandle& handle) override {
    int fd = ::open(HostPath(path).c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return ResultFromErrno(errno, Call::Open);
    struct stat st;
    uint16_t result = 0;
    if (::fstat(fd, &st) != 0) {
      result = ResultFromErrno(errno, Call::Open);
    } else if (!S_ISREG(st.st_mode) || (st.st_mode & S_IWUSR) == 0) {
      // A file whose owner may not write it is read-only, even for root.
      result = 5;
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      result = ResultFromErrno(errno, Call::Open);
    }
    if (result != 0) {
      ::close(fd);
      return result;
    }
    handle = fd;
    openArchive_ = FileIdentity{true, st.st_dev, st.st_ino};
    return 0;
  }

  uint16_t ReadAt(HostHandle handle, uint64_t position, uint8_t* buffer, uint32_t count,
                  uint32_t& got) override {
    got = 0;
    for (;;) {
      ssize_t n = ::pread(handle, buffer, count, static_cast<off_t>(position));
      if (n >= 0) {
        got = static_cast<uint32_t>(n);
        return 0;
      }
      if (errno != EINTR) return ResultFromErrno(errno, Call::Read);
    }
  }

  uint16_t WriteAt(HostHandle handle, uint64_t position, const uint8_t* buffer, uint32_t count,
                   uint32_t& put) override {
    put = 0;
    while (put < count) {
      ssize_t n = ::pwrite(handle, buffer + put, count - put, static_cast<off_t>(position + put));
      if (n < 0) {
        if (errno == EINTR) continue;
        return ResultFromErrno(errno, Call::Write);
      }
      if (n == 0) break;
      put += static_cast<uint32_t>(n);
    }
    return 0;
  }

  uint16_t SetStamp(HostHandle handle, const FileStamp& stamp) override {
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(stamp.AccessedSeconds);
    times[0].tv_nsec = static_cast<long>(stamp.AccessedNanoseconds);
    times[1].tv_sec = static_cast<time_t>(stamp.ModifiedSeconds);
    times[1].tv_nsec = static_cast<long>(stamp.ModifiedNanoseconds);
    return ::futimens(handle, times) == 0 ? 0 : ResultFromErrno(errno, Call::Other);
  }

  uint16_t CloseArchive(HostHandle handle) override {
    openArchive_ = FileIdentity{};
    // close() releases the descriptor even when it reports a failure; never retry it here.
    return ::close(handle) == 0 ? 0 : ResultFromErrno(errno, Call::Write);
  }

  uint16_t OpenLog(const std::string& name, HostHandle& handle, LogFileInfo& info) override {
    int fd = ::open(HostPath(name).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return ResultFromErrno(errno, Call::Open);
    struct stat st;
    if (::fstat(fd, &st) != 0 || (st.st_mode & S_IWUSR) == 0) {
      ::close(fd);
      return 5;
    }
    if (openArchive_.open && openArchive_.device == st.st_dev && openArchive_.inode == st.st_ino) {
      // A log that is the open archive (by name or through a link) would be written into
      // the archive; DOS refused this with a sharing violation, and so do we.
      ::close(fd);
      return 32;
    }
    info.IsDevice = !S_ISREG(st.st_mode);
    info.Size = info.IsDevice ? 0 : static_cast<uint64_t>(st.st_size);
    handle = fd;
    return 0;
  }

  uint16_t CreateLog(const std::string& name, HostHandle& handle) override {
    int fd = ::open(HostPath(name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC,
                    0666);
    if (fd < 0) return ResultFromErrno(errno, Call::Open);
    handle = fd;
    return 0;
  }

  uint16_t ReadLog(HostHandle handle, uint64_t position, uint8_t* buffer, uint32_t count,
                   uint32_t& got) override {
    return ReadAt(handle, position, buffer, count, got);
  }

  uint16_t TruncateLog(HostHandle handle, uint64_t size) override {
    return ::ftruncate(handle, static_cast<off_t>(size)) == 0 ? 0
                                                              : ResultFromErrno(errno, Call::Write);
  }

  uint16_t AppendLog(HostHandle handle, std::string_view data) override {
    struct stat st;
    if (::fstat(handle, &st) == 0 && S_ISREG(st.st_mode) && ::lseek(handle, 0, SEEK_END) < 0) {
      return ResultFromErrno(errno, Call::Write);
    }
    return WriteAll(handle, data) ? 0 : ResultFromErrno(errno, Call::Write);
  }

  uint16_t SyncLog(HostHandle handle) override {
    return ::fsync(handle) == 0 ? 0 : ResultFromErrno(errno, Call::Write);
  }

  void CloseLog(HostHandle handle) override { ::close(handle); }

  uint16_t WriteOutput(std::string_view bytes) override {
    return WriteAll(STDOUT_FILENO, bytes) ? 0 : ResultFromErrno(errno, Call::Write);
  }

  void BeginKeys() override {
    if (::isatty(STDIN_FILENO) != 1 || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    terminalSaved_ = true;
    struct termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    ::tcflush(STDIN_FILENO, TCIFLUSH);  // keys typed before the question do not answer it
  }

  int ReadKey() override {
    for (;;) {
      unsigned char key;
      ssize_t n = ::read(STDIN_FILENO, &key, 1);
      if (n == 1) return key;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        // A descriptor left non-blocking by whoever started us: wait for it.
        struct timespec pause = {0, 10000000};
        ::nanosleep(&pause, nullptr);
        continue;
      }
      return -1;
    }
  }

  void EndKeys() override {
    if (!terminalSaved_) return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    terminalSaved_ = false;
  }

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

  [[noreturn]] void Exit(int code) override { std::_Exit(code); }

 private:
  struct FileIdentity {
    bool open = false;
    dev_t device = 0;
    ino_t inode = 0;
  };

  std::vector<std::string> arguments_;
  FileIdentity openArchive_;
  struct termios saved_ {};
  bool terminalSaved_ = false;
};

}  // namespace

std::unique_ptr<Host> MakeHost(int argc, char** argv) {
  return std::make_unique<PosixHost>(argc, argv);
}

}  // namespace pelmorix
