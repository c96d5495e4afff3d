#include "host/posix_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace pelmorix {
namespace {

std::string FoldCase(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return folded;
}

bool SameFolderState(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// File systems stamp times with a coarse clock, so a change within the last seconds
// may not show in the folder's times yet: such a listing is read again.
bool ChangedTooRecently(const struct stat& seen) {
  std::time_t now = std::time(nullptr);
  return now - seen.st_mtim.tv_sec < 3 || now - seen.st_ctim.tv_sec < 3;
}

}  // namespace

bool FolderListing::List(const std::string& folder) {
  struct stat now;
  if (fd_ >= 0 && folder_ == folder && ::stat(folder.c_str(), &now) == 0 &&
      SameFolderState(now, seen_) && !ChangedTooRecently(seen_)) {
    return true;
  }
  if (fd_ >= 0) ::close(fd_);
  folder_.clear();
  fd_ = -1;
  seen_ = {};
  names_.reset();
  byFoldedName_.clear();
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error_ = errno;
    return false;
  }
  int copy = ::dup(fd);
  DIR* dir = copy < 0 ? nullptr : ::fdopendir(copy);
  if (dir == nullptr || ::fstat(fd, &seen_) != 0) {
    error_ = errno;
    if (dir != nullptr) ::closedir(dir);
    if (dir == nullptr && copy >= 0) ::close(copy);
    ::close(fd);
    return false;
  }
  NameList names;
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {  // the listing broke off: what it gave is not the folder
        error_ = errno;
        ::closedir(dir);
        ::close(fd);
        return false;
      }
      break;
    }
    std::string_view name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;  // hidden, as Samba shows dot files
    // The listing tells a regular file where the file system keeps the type; elsewhere a
    // look at the name does. The open checks again either way.
    if (entry->d_type != DT_REG) {
      struct stat st;
      if (entry->d_type != DT_UNKNOWN ||
          ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        continue;
      }
    }
    if (!names.Add(name)) break;
  }
  ::closedir(dir);
  names.Sort();
  names_ = std::make_shared<const NameList>(std::move(names));
  folder_ = folder;
  fd_ = fd;
  return true;
}

std::vector<uint32_t> FolderListing::WithFoldedName(std::string_view name) {
  const NameList& listed = *names_;
  if (byFoldedName_.empty()) {
    for (uint32_t i = 0; i < listed.size(); ++i) byFoldedName_.emplace(FoldCase(listed[i]), i);
  }
  std::vector<uint32_t> found;
  auto [first, last] = byFoldedName_.equal_range(FoldCase(name));
  for (auto it = first; it != last; ++it) found.push_back(it->second);
  std::sort(found.begin(), found.end());  // indexes in the listing are in name order
  return found;
}

}  // namespace pelmorix
