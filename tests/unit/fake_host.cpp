#include "fake_host.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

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

void FakeHost::Script(Op op, const std::vector<uint16_t>& results) {
  auto& queue = script_[op];
  queue.insert(queue.end(), results.begin(), results.end());
}

std::vector<Call> FakeHost::CallsOf(Op op) const {
  std::vector<Call> found;
  for (const Call& call : calls) {
    if (call.op == op) found.push_back(call);
  }
  return found;
}

size_t FakeHost::CountOf(Op op) const {
  return static_cast<size_t>(
      std::count_if(calls.begin(), calls.end(), [op](const Call& c) { return c.op == op; }));
}

size_t FakeHost::FirstIndexOf(Op op) const {
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].op == op) return i;
  }
  return calls.size();
}

FakeFile& FakeHost::AddFile(const std::string& path, std::string_view data, FileStamp stamp) {
  FakeFile& file = files[path];
  file.data = std::string(data);
  file.stamp = stamp;
  return file;
}

std::string FakeHost::Data(const std::string& path) const {
  auto it = files.find(path);
  return it == files.end() ? std::string() : it->second.data;
}

uint16_t FakeHost::TakeScripted(Op op) {
  auto it = script_.find(op);
  if (it == script_.end() || it->second.empty()) return 0;
  uint16_t result = it->second.front();
  it->second.pop_front();
  return result;
}

FakeFile* FakeHost::FileOf(HostHandle handle, Kind kind) {
  auto it = open_.find(handle);
  if (it == open_.end() || it->second.kind != kind) return nullptr;
  auto file = files.find(it->second.path);
  return file == files.end() ? nullptr : &file->second;
}

HostHandle FakeHost::NewHandle(const std::string& path, Kind kind) {
  HostHandle handle = nextHandle_++;
  open_[handle] = OpenFile{path, kind};
  return handle;
}

std::vector<std::string> FakeHost::Arguments() {
  calls.push_back(Call(Op::Arguments));
  return args;
}

std::optional<std::string> FakeHost::Environment(const std::string& name) {
  Call call(Op::Environment);
  call.name = name;
  calls.push_back(call);
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

FoundFiles FakeHost::FindFiles(const std::string& directoryPart, const std::string& pattern) {
  Call call(Op::FindFiles);
  call.name = pattern;
  call.data = directoryPart;
  calls.push_back(call);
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

uint16_t FakeHost::OpenArchive(const FoundFile& found, HostHandle& handle, FileStamp& stamp) {
  const std::string& path = found.Path;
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
    }
  }
  calls.push_back(call);
  return call.result;
}

uint16_t FakeHost::ReadFile(Op op, Kind kind, HostHandle handle, uint64_t position, uint8_t* buffer,
                            uint32_t count, uint32_t& got) {
  Call call(op);
  call.handle = handle;
  call.position = position;
  call.count = count;
  got = 0;
  call.result = TakeScripted(op);
  if (call.result == 0) {
    FakeFile* file = FileOf(handle, kind);
    if (file == nullptr) {
      call.result = 6;
    } else if (position < file->data.size()) {
      got = static_cast<uint32_t>(std::min<uint64_t>(count, file->data.size() - position));
      std::memcpy(buffer, file->data.data() + position, got);
    }
  }
  calls.push_back(call);
  return call.result;
}

uint16_t FakeHost::ReadAt(HostHandle handle, uint64_t position, uint8_t* buffer, uint32_t count,
                          uint32_t& got) {
  return ReadFile(Op::ReadAt, Kind::Archive, handle, position, buffer, count, got);
}

uint16_t FakeHost::WriteAt(HostHandle handle, uint64_t position, const uint8_t* buffer,
                           uint32_t count, uint32_t& put) {
  Call call(Op::WriteAt);
  call.handle = handle;
  call.position = position;
  call.count = count;
  call.data = std::string(reinterpret_cast<const char*>(buffer), count);
  put = 0;
  call.result = TakeScripted(Op::WriteAt);
  if (call.result == 0) {
    FakeFile* file = FileOf(handle, Kind::Archive);
    if (file == nullptr) {
      call.result = 6;
    } else {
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
  calls.push_back(call);
  return call.result;
}

uint16_t FakeHost::SetStamp(HostHandle handle, const FileStamp& stamp, std::string& reason) {
  Call call(Op::SetStamp);
  call.handle = handle;
  call.result = TakeScripted(Op::SetStamp);
  if (call.result != 0) reason = stampFailure;
  if (call.result == 0) {
    FakeFile* file = FileOf(handle, Kind::Archive);
    if (file == nullptr) {
      call.result = 6;
    } else {
      file->stamp = stamp;
    }
  }
  calls.push_back(call);
  return call.result;
}

void FakeHost::SetTimesLostNotice(std::string_view notice) { timesLostNotice = notice; }

uint16_t FakeHost::CloseArchive(HostHandle handle) {
  Call call(Op::CloseArchive);
  call.handle = handle;
  call.result = TakeScripted(Op::CloseArchive);
  auto it = open_.find(handle);
  if (it == open_.end() || it->second.kind != Kind::Archive) {
    if (call.result == 0) call.result = 6;
  } else {
    open_.erase(it);  // released whatever the result
  }
  calls.push_back(call);
  return call.result;
}

uint16_t FakeHost::OpenLog(const std::string& name, HostHandle& handle, LogFileInfo& info) {
  Call call(Op::OpenLog);
  call.name = name;
  call.result = TakeScripted(Op::OpenLog);
  if (call.result == 0) {
    auto it = files.find(name);
    if (it == files.end()) {
      call.result = 2;
    } else if (it->second.readOnly) {
      call.result = 5;
    } else {
      handle = NewHandle(name, Kind::Log);
      call.handle = handle;
      info.IsDevice = it->second.device;
      info.Size = it->second.data.size();  // what the device has shown so far
    }
  }
  calls.push_back(call);
  return call.result;
}

uint16_t FakeHost::CreateLog(const std::string& name, HostHandle& handle) {
  Call call(Op::CreateLog);
  call.name = name;
  call.result = TakeScripted(Op::CreateLog);
  if (call.result == 0) {
    if (files.count(name) != 0) {
      call.result = 162;  // it exists: an exclusive creation fails
    } else {
      files[name] = FakeFile{};
      handle = NewHandle(name, Kind::Log);
      call.handle = handle;
    }
  }
  calls.push_back(call);
  return call.result;
}

uint16_t FakeHost::ReadLog(HostHandle handle, uint64_t position, uint8_t* buffer, uint32_t count,
                           uint32_t& got) {
  return ReadFile(Op::ReadLog, Kind::Log, handle, position, buffer, count, got);
}

uint16_t FakeHost::TruncateLog(HostHandle handle, uint64_t size) {
  Call call(Op::TruncateLog);
  call.handle = handle;
  call.position = size;
  call.result = TakeScripted(Op::TruncateLog);
  if (call.result == 0) {
    FakeFile* file = FileOf(handle, Kind::Log);
    if (file == nullptr) {
      call.result = 6;
    } else {
      file->data.resize(size, '\0');
    }
  }
  calls.push_back(call);
  return call.result;
}

uint16_t FakeHost::AppendLog(HostHandle handle, std::string_view data) {
  Call call(Op::AppendLog);
  call.handle = handle;
  call.count = data.size();
  call.data = std::string(data);
  call.result = TakeScripted(Op::AppendLog);
  if (call.result == 0) {
    FakeFile* file = FileOf(handle, Kind::Log);
    if (file == nullptr) {
      call.result = 6;
    } else {
      file->data.append(data);
    }
  }
  calls.push_back(call);
  return call.result;
}

uint16_t FakeHost::SyncLog(HostHandle handle) {
  Call call(Op::SyncLog);
  call.handle = handle;
  call.result = TakeScripted(Op::SyncLog);
  if (call.result == 0 && FileOf(handle, Kind::Log) == nullptr) call.result = 6;
  calls.push_back(call);
  return call.result;
}

void FakeHost::CloseLog(HostHandle handle) {
  Call call(Op::CloseLog);
  call.handle = handle;
  calls.push_back(call);
  auto it = open_.find(handle);
  if (it != open_.end() && it->second.kind == Kind::Log) open_.erase(it);
}

uint16_t FakeHost::WriteOutput(std::string_view bytes) {
  Call call(Op::WriteOutput);
  call.count = bytes.size();
  call.data = std::string(bytes);
  call.result = TakeScripted(Op::WriteOutput);
  if (call.result == 0) out.append(bytes);
  calls.push_back(call);
  return call.result;
}

void FakeHost::WriteError(std::string_view line) {
  Call call(Op::WriteError);
  call.data = std::string(line);
  calls.push_back(call);
  errorLines.emplace_back(line);
}

void FakeHost::BeginKeys() {
  calls.push_back(Call(Op::BeginKeys));
  typeAhead.clear();
}

int FakeHost::ReadKey() {
  int key = -1;
  if (!typeAhead.empty()) {
    key = typeAhead.front();
    typeAhead.pop_front();
  } else if (!keys.empty()) {
    key = keys.front();
    keys.pop_front();
  } else if (++keysPastEnd_ > KeysPastEndLimit) {
    throw std::runtime_error("ReadKey is called again and again after the keys ran out");
  }
  Call call(Op::ReadKey);
  call.key = key;
  calls.push_back(call);
  return key;
}

void FakeHost::EndKeys() { calls.push_back(Call(Op::EndKeys)); }

void FakeHost::TimeOfDay(int& h, int& m) {
  calls.push_back(Call(Op::TimeOfDay));
  h = hour;
  m = minute;
}

void FakeHost::Exit(int code) {
  Call call(Op::Exit);
  call.key = code;
  calls.push_back(call);
  throw ExitCalled{code};
}

}  // namespace pelmorix::testing
