// The POSIX host's folder listing: the names of the folder searched last, kept while the
// folder does not change, so that a shell's expansion into thousands of specs in one
// folder reads it once.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/host.h"

namespace pelmorix {

/// One folder's ordinary files and a descriptor that holds the folder open.
class FolderListing {
 public:
  FolderListing() = default;
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;

  /// Lists `folder`, a host path, unless the listing is of that folder already and the
  /// folder cannot have changed since; false (and nothing listed) when it cannot be read,
  /// with the errno that said why in Error().
  bool List(const std::string& folder);
  /// The errno of the last List that failed.
  int Error() const { return error_; }
  /// The descriptor of the folder listed, -1 for none.
  int Folder() const { return fd_; }
  /// The folder's ordinary files, not hidden, in ascending byte order.
  const std::shared_ptr<const NameList>& Names() const { return names_; }
  /// Where in Names() the names are that equal `name` ignoring ASCII case, ascending.
  std::vector<uint32_t> WithFoldedName(std::string_view name);

 private:
  std::string folder_;
  int fd_ = -1;
  int error_ = 0;
  struct stat seen_ {};
  std::shared_ptr<const NameList> names_;
  std::unordered_multimap<std::string, uint32_t> byFoldedName_;  // made when first needed
};

}  // namespace pelmorix
