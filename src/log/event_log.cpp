#include "log/event_log.h"

namespace pelmorix {
namespace {

constexpr uint8_t CtrlZ = 0x1A;
constexpr uint32_t TailSize = 128;
constexpr uint16_t FileNotFound = 2;

std::string TwoDigits(int value) {
  value %= 100;
  return {static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
}

// Drops the end-of-file mark: a run of Ctrl-Z that ends the file, within its last bytes.
// A Ctrl-Z followed by anything else belongs to an earlier entry and stays.
void DropEndOfFileMark(Host& host, HostHandle handle, uint64_t size) {
  uint8_t tail[TailSize];
  uint32_t want = size < TailSize ? static_cast<uint32_t>(size) : TailSize;
  uint32_t got = 0;
  if (want == 0 || host.ReadLog(handle, size - want, tail, want, got) != 0 || got != want) return;
  uint32_t keep = got;
  while (keep > 0 && tail[keep - 1] == CtrlZ) --keep;
  if (keep < got) host.TruncateLog(handle, size - (got - keep));
}

}  // namespace

void WriteLogEvent(RunContext& run, LogEventKind kind, const std::string& logName,
                   std::string_view text) {
  Host& host = run.host;
  // What waits for the console goes first, so a log that is the console (a terminal or
  // a printer) shows everything in the order it happened.
  run.console.Flush();
  int hour = 0, minute = 0;
  host.TimeOfDay(hour, minute);
  std::string at = " at " + TwoDigits(hour) + ":" + TwoDigits(minute) + "\r\n";

  std::string entry;
  switch (kind) {
    case LogEventKind::AttributesResetEvent:
      entry = "      Pelmorix:  Attributes Reset In " + run.ArchiveName + at;
      break;
    case LogEventKind::KbdCodesRemovedEvent:
      entry = "      Pelmorix:  Kbd Codes Removed In " + run.ArchiveName + at;
      break;
    case LogEventKind::CommentFoundEvent:
      entry = "Comment Found in " + run.ArchivePath + ":\r\n";
      entry.append(text);
      entry += "\r\n\r\n";
      break;
  }

  HostHandle handle = -1;
  LogFileInfo info;
  uint16_t result = host.OpenLog(logName, handle, info);
  if (result == FileNotFound) {
    info = LogFileInfo{};
    result = host.CreateLog(logName, handle);
  }
  if (result != 0) return;  // a log that cannot be written is passed over in silence
  if (!info.IsDevice) DropEndOfFileMark(host, handle, info.Size);
  // One write for the whole entry, then onto the disk before the call returns.
  if (host.AppendLog(handle, entry) == 0) host.SyncLog(handle);
  host.CloseLog(handle);
}

}  // namespace pelmorix
