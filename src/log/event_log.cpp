#include "log/event_log.h"

#include "core/caret.h"
#include "host/console.h"

namespace pelmorix {
namespace {

constexpr uint8_t CtrlZ = 0x1A;
constexpr uint32_t TailSize = 128;

std::string TwoDigits(int value) {
  value %= 100;
  return {static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
}

// Drops the end-of-file mark: a run of Ctrl-Z that ends the file, within its last bytes.
// A Ctrl-Z followed by anything else belongs to an earlier entry and stays. True when the
// log then ends inside a line (an entry cut short by a full disk or a file-size limit, or
// another program's last line), so the next entry must begin a line of its own.
bool DropEndOfFileMark(Host& host, HostHandle handle, uint64_t size) {
  uint8_t tail[TailSize];
  uint32_t want = size < TailSize ? static_cast<uint32_t>(size) : TailSize;
  uint32_t got = 0;
  if (want == 0 || host.ReadLog(handle, size - want, tail, want, got) != 0 || got != want) {
    return false;
  }
  uint32_t keep = got;
  while (keep > 0 && tail[keep - 1] == CtrlZ) --keep;
  if (keep < got && host.TruncateLog(handle, size - (got - keep)) != 0) return false;
  return keep > 0 && tail[keep - 1] != '\n';
}

// A name as the report shows it: under /X the raw bytes 0x80 to 0x9F in notation too.
std::string Shown(const RunContext& run, const std::string& name) {
  return CaretNotation(
      name, run.Switches.StrictCleaning ? ControlNotation::Strict : ControlNotation::Standard);
}

}  // namespace

EventLog::HeldLog& EventLog::Held(const std::string& name) {
  for (HeldLog& log : held_) {
    if (log.Name == name) return log;
  }
  Host& host = run_.Host;
  HeldLog& log = held_.emplace_back();
  log.Name = name;
  HostHandle handle = -1;
  LogFileInfo info;
  if (host.OpenLog(name, handle, info) != 0) return log;
  if (!info.IsDevice) log.MidLine = DropEndOfFileMark(host, handle, info.Size);
  log.Handle = handle;
  return log;
}

void EventLog::Write(LogEventKind kind, const std::string& logName, std::string_view text) {
  const RunContext& run = run_;
  Host& host = run.Host;
  // What waits for the console goes first, so a log that is the console (a terminal or
  // a printer) shows everything in the order it happened.
  run.Console.Flush();
  int hour = 0, minute = 0;
  host.TimeOfDay(hour, minute);
  std::string at = " at " + TwoDigits(hour) + ":" + TwoDigits(minute) + "\r\n";

  std::string entry;
  switch (kind) {
    case LogEventKind::AttributesResetEvent:
      entry = "      Pelmorix:  Attributes Reset In " + Shown(run, run.ArchiveName) + at;
      break;
    case LogEventKind::KbdCodesRemovedEvent:
      entry = "      Pelmorix:  Kbd Codes Removed In " + Shown(run, run.ArchiveName) + at;
      break;
    case LogEventKind::CommentFoundEvent:
      // A name is shown in caret notation, so that it cannot forge entries; the comment
      // text is logged as cleaned.
      entry = "Comment Found in " + Shown(run, run.ArchivePath) + ":\r\n";
      entry.append(text);
      entry += "\r\n\r\n";
      break;
  }

  HeldLog& log = Held(logName);
  if (log.Handle < 0) return;  // a log that cannot be written is passed over in silence
  if (log.MidLine) entry.insert(0, "\r\n");
  // One write for the whole entry; it is made durable once for the archive.
  size_t put = 0;
  uint16_t result = host.AppendLog(log.Handle, entry, put);
  if (put > 0) {
    log.Unsynced = true;
    log.MidLine = result != 0 && put < entry.size() && entry[put - 1] != '\n';
  }
}

void EventLog::Sync() {
  for (HeldLog& log : held_) {
    if (log.Handle >= 0 && log.Unsynced) {
      run_.Host.SyncLog(log.Handle);
      log.Unsynced = false;
    }
  }
}

void EventLog::Close() {
  Sync();
  // Nothing to look at after a close: a log's failures pass in silence, as its header says.
  for (const HeldLog& log : held_) {
    if (log.Handle >= 0) run_.Host.CloseLog(log.Handle);
  }
  held_.clear();
}

}  // namespace pelmorix
