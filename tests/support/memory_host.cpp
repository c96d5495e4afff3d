#include "memory_host.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "fileio/guarded.h"

namespace pelmorix::testing {

namespace {

char Fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool Glob(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return name.empty();
  if (pattern[0] == '*') {
    for (size_t skip = 0; skip <= name.size(); ++skip) {
      if (Glob(pattern.substr(1), name.substr(skip))) return true;
    }
    return false;
  }
  if (name.empty()) return false;
  if (pattern[0] != '?' && Fold(pattern[0]) != Fold(name[0])) return false;
  return Glob(pattern.substr(1), name.substr(1));
}

// Keys the program may still read after every key is used up, before a test is stopped
// for a question that would otherwise wait forever.
constexpr int KeysPastEndLimit = 1000;

}  // namespace

void Fail(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::fputs("fuzz invariant broken: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  std::abort();
}

bool MatchesPattern(std::string_view pattern, std::string_view name) {
  bool nameHasDot = name.find('.') != std::string_view::npos;
  if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*") {
    if (Glob(pattern, name)) return true;
    return !nameHasDot && Glob(pattern.substr(0, pattern.size() - 2), name);
  }
  if (!pattern.empty() && pattern.back() == '.') {
    return !nameHasDot && Glob(pattern.substr(0, pattern.size() - 1), name);
  }
  return Glob(pattern, name);
}

void MemoryHost::Script(Op op, const std::vector<uint16_t>& results) {
  auto& queue = script_[op];
  queue.insert(queue.end(), results.begin(), results.end());
}

std::vector<Call> MemoryHost::CallsOf(Op op) const {
  std::vector<Call> found;
  for (const Call& call : calls) {
    if (call.op == op) found.push_back(call);
  }
  return found;
}

size_t MemoryHost::CountOf(Op op) const {
  return static_cast<size_t>(
      std::count_if(calls.begin(), calls.end(), [op](const Call& c) { return c.op == op; }));
}

size_t MemoryHost::FirstIndexOf(Op op) const {
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].op == op) return i;
  }
  return calls.size();
}

MemoryFile& MemoryHost::AddFile(const std::string& path, std::string_view data, FileStamp stamp) {
  MemoryFile& file = files[path];
  file.data = std::string(data);
  file.stamp = stamp;
  return file;
}

std::string MemoryHost::Data(const std::string& path) const {
  auto it = files.find(path);
  return it == files.end() ? std::string() : it->second.data;
}

bool MemoryHost::IsOpenArchive(const std::string& path) const {
  return IsOpen(path, Kind::Archive);
}

void MemoryHost::Record(const Call& call) {
  ++made_[static_cast<size_t>(call.op)];
  if (record) calls.push_back(call);
}

uint16_t MemoryHost::TakeScripted(Op op) {
  if (script_.empty()) return 0;
  auto it = script_.find(op);
  if (it == script_.end() || it->second.empty()) return 0;
  uint16_t result = it->second.front();
  it->second.pop_front();
  return result;
}

MemoryFile* MemoryHost::FileOf(HostHandle handle, Kind kind) {
  auto it = open_.find(handle);
  if (it == open_.end() || it->second.kind != kind) return nullptr;
  auto file = files.find(it->second.path);
  return file == files.end() ? nullptr : &file->second;
}

bool MemoryHost::IsOpen(const std::string& path, Kind kind) const {
  return std::any_of(open_.begin(), open_.end(), [&](const auto& entry) {
    return entry.second.path == path && entry.second.kind == kind;
  });
}

MemoryFile* MemoryHost::OpenFileFor(const char* call, HostHandle handle, Kind kind) {
  MemoryFile* file = FileOf(handle, kind);
  if (file == nullptr && strict) {
    Fail("%s with handle %d, which is not an open %s", call, handle,
         kind == Kind::Archive ? "archive" : "log");
  }
  return file;
}

HostHandle MemoryHost::NewHandle(const std::string& path, Kind kind) {
  HostHandle handle = nextHandle_++;
  open_[handle] = OpenFile{path, kind};
  return handle;
}

// The Host interface, in its order.

std::vector<std::string> MemoryHost::Arguments() {
  Record(Call(Op::Arguments));
  return args;
}

std::optional<std::string> MemoryHost::Environment(const std::string& name) {
  Call call(Op::Environment);
  call.name = name;
  Record(call);
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

FoundFiles MemoryHost::FindFiles(const std::string& directoryPart, const std::string& pattern) {
  if (strict) Fail("a file search during the walk");
  Call call(Op::FindFiles);
  call.name = pattern;
  call.data = directoryPart;
  Record(call);
  if (!listingFailure.empty()) return FoundFiles::NotListed(listingFailure);
  NameList found;
  for (const auto& [path, file] : files) {
    if (file.device || path.compare(0, directoryPart.size(), directoryPart) != 0) continue;
    std::string name = path.substr(directoryPart.size());
    if (name.empty() || name.find('\\') != std::string::npos) continue;
    if (MatchesPattern(pattern, name)) found.Add(name);
  }
  return FoundFiles(directoryPart, -1,
                    std::move(found));  // the map keeps them in ascending byte order
}

uint16_t MemoryHost::OpenArchive(const FoundFile& found, HostHandle& handle, FileStamp& stamp,
                                 uint64_t& size) {
  const std::string& path = found.Path;
  if (strict) {
    if (path != strict->archive) Fail("opened %s instead of the archive", path.c_str());
    if (IsOpen(path, Kind::Archive)) Fail("the archive was opened twice");
  }
  Call call(Op::OpenArchive);
  call.name = path;
  call.result = TakeScripted(Op::OpenArchive);
  if (call.result == 0) {
    auto it = files.find(path);
    if (it == files.end()) {
      call.result = 2;
    } else if (it->second.readOnly || it->second.device) {
      call.result = 5;
    } else {
      handle = NewHandle(path, Kind::Archive);
      call.handle = handle;
      stamp = it->second.stamp;
      size = it->second.data.size();
    }
  }
  Record(call);
  return call.result;
}

uint16_t MemoryHost::ReadFile(Op op, Kind kind, HostHandle handle, uint64_t position,
                              uint8_t* buffer, uint32_t count, uint32_t& got) {
  Call call(op);
  call.handle = handle;
  call.position = position;
  call.count = count;
  got = 0;
  call.result = TakeScripted(op);
  if (call.result == 0) {
    MemoryFile* file = OpenFileFor(op == Op::ReadAt ? "ReadAt" : "ReadLog", handle, kind);
    if (file == nullptr) {
      call.result = 6;
    } else if (position < file->data.size()) {
      got = static_cast<uint32_t>(std::min<uint64_t>(count, file->data.size() - position));
      std::memcpy(buffer, file->data.data() + position, got);
    }
  }
  Record(call);
  return call.result;
}

uint16_t MemoryHost::ReadAt(HostHandle handle, uint64_t position, uint8_t* buffer, uint32_t count,
                            uint32_t& got) {
  if (readThrowsBadAlloc) {
    readThrowsBadAlloc = false;
    throw std::bad_alloc();
  }
  return ReadFile(Op::ReadAt, Kind::Archive, handle, position, buffer, count, got);
}

uint16_t MemoryHost::WriteAt(HostHandle handle, uint64_t position, const uint8_t* buffer,
                             uint32_t count, uint32_t& put) {
  Call call(Op::WriteAt);
  call.handle = handle;
  call.position = position;
  call.count = count;
  if (record) call.data = std::string(reinterpret_cast<const char*>(buffer), count);
  put = 0;
  call.result = TakeScripted(Op::WriteAt);
  if (call.result == 0) {
    MemoryFile* file = OpenFileFor("WriteAt", handle, Kind::Archive);
    if (file == nullptr) {
      call.result = 6;
    } else {
      if (strict && (position > file->data.size() || count > file->data.size() - position)) {
        Fail("a write of %u bytes at %llu would grow the archive of %zu bytes", count,
             static_cast<unsigned long long>(position), file->data.size());
      }
      uint64_t kept =
          position >= file->keptBelow ? 0 : std::min<uint64_t>(count, file->keptBelow - position);
      if (kept > 0) {
        if (file->data.size() < position + kept) file->data.resize(position + kept, '\0');
        std::memcpy(file->data.data() + position, buffer, kept);
      }
      file->stamp.ModifiedSeconds = writeSeconds;
      file->stamp.ModifiedNanoseconds = 0;
      put = count;
    }
  }
  Record(call);
  return call.result;
}

uint16_t MemoryHost::SetStamp(HostHandle handle, const FileStamp& stamp, std::string& reason) {
  Call call(Op::SetStamp);
  call.handle = handle;
  call.result = TakeScripted(Op::SetStamp);
  if (call.result != 0) reason = stampFailure;
  if (call.result == 0) {
    MemoryFile* file = OpenFileFor("SetStamp", handle, Kind::Archive);
    if (file == nullptr) {
      call.result = 6;
    } else {
      file->stamp = stamp;
    }
  }
  Record(call);
  return call.result;
}

void MemoryHost::SetTimesLostNotice(std::string_view notice) { timesLostNotice = notice; }

uint16_t MemoryHost::CloseArchive(HostHandle handle) {
  Call call(Op::CloseArchive);
  call.handle = handle;
  call.result = TakeScripted(Op::CloseArchive);
  auto it = open_.find(handle);
  if (it == open_.end() || it->second.kind != Kind::Archive) {
    if (strict) Fail("CloseArchive with handle %d, which is not an open archive", handle);
    if (call.result == 0) call.result = 6;
  } else {
    open_.erase(it);  // released whatever the result
  }
  Record(call);
  return call.result;
}

uint16_t MemoryHost::OpenLog(const std::string& name, HostHandle& handle, LogFileInfo& info) {
  if (strict) {
    if (name != strict->log) Fail("opened the log %s", name.c_str());
    if (IsOpen(name, Kind::Log)) Fail("the log was opened while open");
  }
  Call call(Op::OpenLog);
  call.name = name;
  call.result = TakeScripted(Op::OpenLog);
  if (call.result == 0) {
    auto it = files.find(name);
    if (it == files.end()) it = files.emplace(name, MemoryFile{}).first;  // made on the spot
    if (it->second.readOnly) {
      call.result = 5;
    } else {
      handle = NewHandle(name, Kind::Log);
      call.handle = handle;
      info.IsDevice = it->second.device;
      info.Size = it->second.data.size();  // what the device has shown so far
    }
  }
  Record(call);
  return call.result;
}

uint16_t MemoryHost::ReadLog(HostHandle handle, uint64_t position, uint8_t* buffer, uint32_t count,
                             uint32_t& got) {
  return ReadFile(Op::ReadLog, Kind::Log, handle, position, buffer, count, got);
}

uint16_t MemoryHost::TruncateLog(HostHandle handle, uint64_t size) {
  Call call(Op::TruncateLog);
  call.handle = handle;
  call.position = size;
  call.result = TakeScripted(Op::TruncateLog);
  if (call.result == 0) {
    MemoryFile* file = OpenFileFor("TruncateLog", handle, Kind::Log);
    if (file == nullptr) {
      call.result = 6;
    } else {
      file->data.resize(size, '\0');
    }
  }
  Record(call);
  return call.result;
}

uint16_t MemoryHost::AppendLog(HostHandle handle, std::string_view data, size_t& put) {
  Call call(Op::AppendLog);
  call.handle = handle;
  call.count = data.size();
  if (record) call.data = std::string(data);
  call.result = TakeScripted(Op::AppendLog);
  put = 0;
  MemoryFile* file = OpenFileFor("AppendLog", handle, Kind::Log);
  if (file == nullptr) {
    if (call.result == 0) call.result = 6;
  } else {
    put = call.result == 0 ? data.size() : std::min(failingAppendPuts, data.size());
    file->data.append(data.substr(0, put));
  }
  Record(call);
  return call.result;
}

uint16_t MemoryHost::SyncLog(HostHandle handle) {
  Call call(Op::SyncLog);
  call.handle = handle;
  call.result = TakeScripted(Op::SyncLog);
  if (call.result == 0 && OpenFileFor("SyncLog", handle, Kind::Log) == nullptr) call.result = 6;
  Record(call);
  return call.result;
}

void MemoryHost::CloseLog(HostHandle handle) {
  Call call(Op::CloseLog);
  call.handle = handle;
  Record(call);
  auto it = open_.find(handle);
  if (it != open_.end() && it->second.kind == Kind::Log) {
    open_.erase(it);
  } else if (strict) {
    Fail("CloseLog with handle %d, which is not an open log", handle);
  }
}

uint16_t MemoryHost::WriteOutput(std::string_view bytes) {
  Call call(Op::WriteOutput);
  call.count = bytes.size();
  if (record) call.data = std::string(bytes);
  call.result = TakeScripted(Op::WriteOutput);
  if (call.result == 0) out.append(bytes);
  Record(call);
  return call.result;
}

void MemoryHost::WriteError(std::string_view line) {
  if (strict) Fail("a line on standard error: %.*s", static_cast<int>(line.size()), line.data());
  Call call(Op::WriteError);
  if (record) call.data = std::string(line);
  Record(call);
  errorLines.emplace_back(line);
}

void MemoryHost::BeginKeys() {
  if (strict) Fail("the operator was asked: %s", out.c_str());
  Record(Call(Op::BeginKeys));
  typeAhead.clear();
}

int MemoryHost::ReadKey() {
  if (strict) Fail("a key was read: %s", out.c_str());
  int key = -1;
  if (!typeAhead.empty()) {
    key = typeAhead.front();
    typeAhead.erase(typeAhead.begin());
  } else if (!keys.empty()) {
    key = keys.front();
    keys.erase(keys.begin());
  } else if (++keysPastEnd_ > KeysPastEndLimit) {
    throw std::runtime_error("ReadKey is called again and again after the keys ran out");
  }
  Call call(Op::ReadKey);
  call.key = key;
  Record(call);
  return key;
}

void MemoryHost::EndKeys() { Record(Call(Op::EndKeys)); }

void MemoryHost::TimeOfDay(int& h, int& m) {
  Record(Call(Op::TimeOfDay));
  h = hour;
  m = minute;
}

void MemoryHost::Exit(int code) {
  if (strict) Fail("the run ended with exit code %d; output: %s", code, out.c_str());
  Call call(Op::Exit);
  call.key = code;
  Record(call);
  throw ExitCalled{code};
}

}  // namespace pelmorix::testing

namespace pelmorix {

uint16_t OpenArchiveAt(ArchiveFile& file, const std::string& path) {
  FoundFile found;
  found.Name = path;
  found.Path = path;
  return file.Open(found);
}

}  // namespace pelmorix
