#include "zip/strict_scrub.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace pelmorix {
namespace {

using Mode = StrictCarry::Mode;
using Header = StrictCarry::Header;

constexpr uint8_t Esc = 0x1B;
constexpr uint8_t Can = 0x18;
constexpr uint8_t Sub = 0x1A;
constexpr uint8_t Bel = 0x07;
constexpr uint8_t Lead2 = 0xC2;  // the lead byte of U+0080-U+00BF, the UTF-8 C1 controls among them
constexpr uint8_t StringTerminator = 0x9C;
constexpr uint8_t Fill = 0x20;

bool IsC1(uint8_t c) { return c >= 0x80 && c <= 0x9F; }

// Controls removed from plain text: ENQ (answerback), BEL, SO and SI (character sets), VT
// and FF (page motion) act; the rest that terminals parse as controls go with them. Kept:
// NUL, BS, TAB, LF, CR, CAN and SUB (and DEL), which move the cursor or are ignored.
bool IsActingControl(uint8_t c) {
  return c < 0x20 && c != 0x00 && c != 0x08 && c != 0x09 && c != 0x0A && c != 0x0D && c != 0x18 &&
         c != 0x1A && c != 0x1B;
}

// Controls that terminals execute or ignore inside a sequence without leaving it.
bool IsInnerControl(uint8_t c) { return IsIntroducerControl(c); }

// Ground-state bytes that are kept with nothing more to decide: printable ASCII, DEL and the
// kept controls, and bytes 0xA0-0xC1 and 0xF5-0xFF, which begin no UTF-8 character.
constexpr std::array<bool, 256> PlainTable = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = true;
  for (int c : {0x00, 0x08, 0x09, 0x0A, 0x0D, 0x18, 0x1A}) table[c] = true;
  for (int c = 0xA0; c <= 0xC1; ++c) table[c] = true;
  for (int c = 0xF5; c <= 0xFF; ++c) table[c] = true;
  return table;
}();

// What a UTF-8 lead byte asks for (Unicode's table of well-formed byte sequences): the
// number of continuation bytes and the range of the first; Need 0 for a byte that leads
// nothing. For C2 the range leaves out 0x80-0x9F, the C1 controls.
struct LeadRule {
  uint8_t Need, Low, High;
};
LeadRule RuleOf(uint8_t c) {
  if (c == Lead2) return {1, 0xA0, 0xBF};
  if (c >= 0xC3 && c <= 0xDF) return {1, 0x80, 0xBF};
  if (c == 0xE0) return {2, 0xA0, 0xBF};
  if (c == 0xED) return {2, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {2, 0x80, 0xBF};
  if (c == 0xF0) return {3, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {3, 0x80, 0xBF};
  if (c == 0xF4) return {3, 0x80, 0x8F};
  return {0, 0, 0};
}

// Bytes that stay inside a control sequence: parameters, intermediates and the controls
// terminals execute there.
const std::array<bool, 256> ControlSeqBody = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = (c >= 0x20 && c <= 0x3F) || IsInnerControl(static_cast<uint8_t>(c));
  }
  return table;
}();

// Bytes that keep an escape in its intermediates: more intermediates, and the controls
// terminals execute there.
const std::array<bool, 256> EscapeInterBody = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = (c >= 0x20 && c <= 0x2F) || IsInnerControl(static_cast<uint8_t>(c));
  }
  return table;
}();

// True when none of the eight bytes of `word` lies outside 0x20-0x7F, printable ASCII and
// DEL, which plain text keeps: the lowest byte below 0x20 borrows, and a byte from 0x80 up
// has its top bit, so either sets a top bit.
bool AllPrintable(uint64_t word) {
  constexpr uint64_t Blanks = 0x2020202020202020u;
  constexpr uint64_t TopBits = 0x8080808080808080u;
  return (((word - Blanks) | word) & TopBits) == 0;
}

// True when each of the eight bytes of `word` is an intermediate, 0x20-0x2F.
bool AllIntermediates(uint64_t word) { return (word & 0xF0F0F0F0F0F0F0F0u) == 0x2020202020202020u; }

// One run of the strict pass over one chunk. Kept bytes move up to `kept` while `read` goes
// on; the UTF-8 character still open stands last among the kept bytes, `open` of them in
// this chunk. With `Shortcuts` plain text is passed eight bytes at a time and a control
// sequence that ends in the chunk goes in one step; without, every byte takes its own
// step, which is what the shortcuts are held to.
template <bool Shortcuts>
class StrictPass {
 public:
  StrictPass(std::span<uint8_t> chunk, StrictCarry& carry)
      : text_(chunk.data()), n_(chunk.size()), c_(carry) {}

  CommentOutcome Run() {
    while (read_ < n_) {
      switch (c_.Current) {
        case Mode::Ground:
          Ground();
          break;
        case Mode::Escape:
          Escape();
          break;
        case Mode::EscapeInter:
          EscapeInter();
          break;
        case Mode::ControlSeq:
          ControlSeq();
          break;
        case Mode::ControlString:
          ControlString();
          break;
      }
    }
    CloseChunk();
    return removed_;
  }

 private:
  void Keep(uint8_t c) {
    text_[kept_++] = c;
    ++read_;
  }
  void Remove() {
    ++read_;
    Raise(CommentOutcome::AnsiRemoved);
  }
  void Raise(CommentOutcome o) { removed_ = std::max(removed_, o); }
  // Moves on eight bytes at a time while `whole` holds for the eight: the shortcuts' runs.
  void PassWords(bool (*whole)(uint64_t)) {
    uint64_t word;
    while (read_ + sizeof word <= n_) {
      std::memcpy(&word, text_ + read_, sizeof word);
      if (!whole(word)) break;
      read_ += sizeof word;
    }
  }
  void Enter(Mode m) {
    c_.Current = m;
    c_.DcsHeader = Header::None;
  }

  // A C1 control whose bytes are already taken: an introducer opens its sequence or string.
  void C1(uint8_t c) {
    Raise(CommentOutcome::AnsiRemoved);
    switch (c) {
      case 0x9B:
        Enter(Mode::ControlSeq);
        break;
      case 0x90:
        Enter(Mode::ControlString);
        c_.DcsHeader = Header::Params;
        break;
      case 0x98:
      case 0x9D:
      case 0x9E:
      case 0x9F:
        Enter(Mode::ControlString);
        break;
      default:
        break;
    }
  }

  // The open UTF-8 character cannot be completed: its bytes 0x80-0x9F go (they are C1
  // controls to a terminal that reads bytes), and a lead C2 when NUL follows it, where a
  // reader that stops at the NUL would show it last.
  void BreakOpenCharacter(bool dropLead) {
    const size_t from = kept_ - open_;
    size_t w = from;
    for (size_t i = from; i < kept_; ++i) {
      const uint8_t b = text_[i];
      if (IsC1(b) || (dropLead && i == from && leadHere_)) continue;
      text_[w++] = b;
    }
    if (w != kept_) Raise(CommentOutcome::AnsiRemoved);
    kept_ = w;
    open_ = 0;
    leadHere_ = false;
    c_.Need = 0;
  }

  // A C2 kept before a C2 that went with its C1 byte stands last again: it is open again,
  // as the bytes after it will be its neighbours.
  void ReopenC2() {
    if (kept_ == 0 || text_[kept_ - 1] != Lead2) return;
    const LeadRule rule = RuleOf(Lead2);
    c_.Need = rule.Need;
    c_.Low = rule.Low;
    c_.High = rule.High;
    c_.Lead = Lead2;
    open_ = 1;
    leadHere_ = true;
  }

  void Ground() {
    if (c_.Need == 0) {
      // Plain text needs no decision: copied up as a run.
      const size_t start = read_;
      if constexpr (Shortcuts) PassWords(AllPrintable);
      while (read_ < n_ && PlainTable[text_[read_]]) ++read_;
      if (read_ != start) {
        if (kept_ != start) std::memmove(text_ + kept_, text_ + start, read_ - start);
        kept_ += read_ - start;
      }
      if (read_ == n_) return;
    }
    const uint8_t c = text_[read_];
    if (c_.Need > 0 && c != Esc && !IsActingControl(c)) {
      if (c_.Lead == Lead2 && IsC1(c)) {
        // C2 and this byte are one C1 control: both go.
        const bool wasHere = leadHere_;
        if (wasHere) --kept_;
        open_ = 0;
        leadHere_ = false;
        c_.Need = 0;
        if (wasHere) ReopenC2();
        ++read_;
        C1(c);
        return;
      }
      if (c >= c_.Low && c <= c_.High) {
        Keep(c);
        ++open_;
        if (--c_.Need == 0) {
          open_ = 0;
          leadHere_ = false;
        } else {
          c_.Low = 0x80;
          c_.High = 0xBF;
        }
        return;
      }
      const bool lostC2 = c == 0x00 && c_.Lead == Lead2 && leadHere_;
      BreakOpenCharacter(c == 0x00 && c_.Lead == Lead2);
      if (lostC2) {
        // A C2 before it now stands before the NUL too.
        while (kept_ > 0 && text_[kept_ - 1] == Lead2) {
          --kept_;
          Raise(CommentOutcome::AnsiRemoved);
        }
      }
      // This byte is then looked at afresh.
    }
    if (c == Esc) {
      if constexpr (Shortcuts) {
        if (WholeControlSequences()) return;
      }
      Remove();
      Enter(Mode::Escape);
      return;
    }
    if (IsActingControl(c) || IsC1(c)) {
      // A raw C1 goes alone: what follows it is plain text once it is gone.
      Remove();
      return;
    }
    const LeadRule rule = RuleOf(c);
    if (rule.Need > 0) {
      c_.Need = rule.Need;
      c_.Low = rule.Low;
      c_.High = rule.High;
      c_.Lead = c;
      open_ = 1;
      leadHere_ = true;
    }
    Keep(c);
  }

  // ESC [, its parameters and intermediates and its final byte, all in this chunk, go at
  // once, as they would byte by byte, and so do the ones right behind it: an open UTF-8
  // character stays open behind them.
  bool WholeControlSequences() {
    const uint8_t* text = text_;
    const size_t n = n_;
    size_t read = read_;
    bool remap = false;
    while (read + 2 < n && text[read] == Esc && text[read + 1] == '[') {
      size_t at = read + 2;
      while (at < n && ControlSeqBody[text[at]]) ++at;
      if (at == n || text[at] < 0x40 || text[at] > 0x7E) break;
      remap = remap || text[at] == 'p';
      read = at + 1;
    }
    if (read == read_) return false;
    read_ = read;
    Raise(remap ? CommentOutcome::RemapRemoved : CommentOutcome::AnsiRemoved);
    c_.DcsHeader = Header::None;
    return true;
  }

  // Behind an ESC, and behind an ESC and intermediates.
  void Escape() { EscapeCommon(false); }
  void EscapeInter() { EscapeCommon(true); }
  void EscapeCommon(bool inter) {
    if constexpr (Shortcuts) {
      if (inter) {
        // Intermediates and the controls between them go as one run, eight intermediates at
        // a time where they come so (blanks behind an ESC, which the cleaning leaves).
        const size_t start = read_;
        PassWords(AllIntermediates);
        while (read_ < n_ && EscapeInterBody[text_[read_]]) ++read_;
        if (read_ != start) Raise(CommentOutcome::AnsiRemoved);
        if (read_ == n_) return;
      }
    }
    const uint8_t c = text_[read_];
    if (c == Esc || c >= 0x80) {
      Enter(Mode::Ground);  // looked at again there
      return;
    }
    Remove();
    if (c == Can || c == Sub) {
      Enter(Mode::Ground);
    } else if (IsInnerControl(c)) {
      // stays
    } else if (c >= 0x20 && c <= 0x2F) {
      Enter(Mode::EscapeInter);
    } else if (inter) {
      Enter(Mode::Ground);
    } else if (c == '[') {
      Enter(Mode::ControlSeq);
    } else if (c == ']' || c == 'X' || c == '^' || c == '_') {
      Enter(Mode::ControlString);
    } else if (c == 'P') {
      Enter(Mode::ControlString);
      c_.DcsHeader = Header::Params;
    } else {
      Enter(Mode::Ground);
    }
  }

  void ControlSeq() {
    // Parameters, intermediates and the controls between them go as one run.
    const size_t start = read_;
    while (read_ < n_ &&
           ((text_[read_] >= 0x20 && text_[read_] <= 0x3F) || IsInnerControl(text_[read_]))) {
      ++read_;
    }
    if (read_ != start) Raise(CommentOutcome::AnsiRemoved);
    if (read_ == n_) return;
    const uint8_t c = text_[read_];
    if (c == Esc || c >= 0x80) {
      Enter(Mode::Ground);
      return;
    }
    Remove();
    if (c == Can || c == Sub) {
      Enter(Mode::Ground);
    } else if (c >= 0x40 && c <= 0x7E) {
      if (c == 'p') Raise(CommentOutcome::RemapRemoved);
      Enter(Mode::Ground);
    }
  }

  // A DCS string's header: parameters, intermediates, then the final byte that names it.
  // DECUDK is P...| and DECPFK, DECPAK and DECCKD are P..."x, "y and "z.
  void DcsHeaderByte(uint8_t c) {
    if (c >= 0x30 && c <= 0x3F) {
      if (c_.DcsHeader != Header::Params) c_.DcsHeader = Header::None;
    } else if (c >= 0x20 && c <= 0x2F) {
      c_.DcsHeader =
          (c_.DcsHeader == Header::Params && c == '"') ? Header::OneQuote : Header::OtherInter;
    } else if (c >= 0x40 && c <= 0x7E) {
      if ((c_.DcsHeader == Header::Params && c == '|') ||
          (c_.DcsHeader == Header::OneQuote && c >= 'x' && c <= 'z')) {
        Raise(CommentOutcome::RemapRemoved);
      }
      c_.DcsHeader = Header::None;
    } else if (c >= 0x80) {
      c_.DcsHeader = Header::None;
    }
  }

  void ControlString() {
    const uint8_t c = text_[read_];
    if (c_.StringC2) {
      c_.StringC2 = false;
      if (c == StringTerminator) {
        Remove();
        Enter(Mode::Ground);
        return;
      }
      if (IsC1(c)) {
        // Another C1 control ends the string and counts as one of its own.
        ++read_;
        Enter(Mode::Ground);
        C1(c);
        return;
      }
    }
    if (c == Esc) {
      Enter(Mode::Ground);  // ESC \ then goes as an escape of its own
      return;
    }
    Remove();
    if (c == Bel || c == Can || c == Sub) {
      Enter(Mode::Ground);
      return;
    }
    if (c == Lead2) {
      c_.StringC2 = true;
      c_.DcsHeader = Header::None;
      return;
    }
    if (c_.DcsHeader != Header::None) DcsHeaderByte(c);
  }

  // A character still open at the chunk's end: followed by blanks here it cannot be
  // completed; otherwise a byte of the next chunk would judge it, too late for this one, so
  // a lone C2 is blanked and stays open (a leading 0x80-0x9F there is a C1 control) and
  // bytes 0x80-0x9F of it are blanked with it.
  void CloseChunk() {
    if (c_.Need > 0) {
      bool hasC1 = false;
      for (size_t i = kept_ - open_; i < kept_; ++i) hasC1 = hasC1 || IsC1(text_[i]);
      if (kept_ < n_) {
        BreakOpenCharacter(false);
      } else if (c_.Lead == Lead2 && leadHere_) {
        --kept_;
        Raise(CommentOutcome::AnsiRemoved);
      } else if (hasC1) {
        kept_ -= open_;
        c_.Need = 0;
        Raise(CommentOutcome::AnsiRemoved);
      }
    }
    std::fill(text_ + kept_, text_ + n_, Fill);
  }

  uint8_t* text_;
  size_t n_;
  StrictCarry& c_;
  size_t read_ = 0;
  size_t kept_ = 0;
  size_t open_ = 0;        // bytes of the open UTF-8 character kept in this chunk
  bool leadHere_ = false;  // its lead byte is among them
  CommentOutcome removed_ = CommentOutcome::NoneRemoved;
};

void RaiseTo(CommentOutcome& outcome, CommentOutcome by) { outcome = std::max(outcome, by); }

}  // namespace

CommentOutcome StrictScrubChunk(std::span<uint8_t> chunk, StrictCarry& carry) {
  return StrictPass<true>(chunk, carry).Run();
}

CommentOutcome StrictScrubChunkByteByByte(std::span<uint8_t> chunk, StrictCarry& carry) {
  return StrictPass<false>(chunk, carry).Run();
}

bool ScrubChunkStrictly(std::span<uint8_t> chunk, CommentOutcome& outcome, ScrubCarry& carry,
                        StrictCarries& strict) {
  // The ANSI cleaning may blank a sequence whole without naming it (ESC[21t up to the
  // chunk's end): the original bytes are rated by the strict grammar as well.
  uint8_t original[ChunkSize];
  const size_t n = std::min<size_t>(chunk.size(), ChunkSize);
  std::memcpy(original, chunk.data(), n);
  const bool sameStart = strict.Original == strict.Cleaned;
  bool changed = ScrubChunk(chunk, outcome, carry);
  if (changed || !sameStart) {
    RaiseTo(outcome, StrictScrubChunk(std::span<uint8_t>(original, n), strict.Original));
  }
  const CommentOutcome removed = StrictScrubChunk(chunk, strict.Cleaned);
  RaiseTo(outcome, removed);
  // A chunk the ANSI cleaning left as it came, read from the same state, rates as the
  // strict pass over it went.
  if (!changed && sameStart) strict.Original = strict.Cleaned;
  return changed || removed != CommentOutcome::NoneRemoved;
}

bool NameHasControls(std::span<const uint8_t> name) {
  size_t i = 0;
  while (i < name.size()) {
    const uint8_t c = name[i];
    if (c < 0x20 || c == 0x7F) return true;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c == Lead2 && i + 1 < name.size() && IsC1(name[i + 1])) return true;
    // A complete, valid character is passed whole; otherwise one byte is judged alone.
    const LeadRule rule = RuleOf(c);
    size_t length = 1;
    if (rule.Need > 0 && i + rule.Need < name.size()) {
      bool valid = name[i + 1] >= rule.Low && name[i + 1] <= rule.High;
      for (size_t k = 2; valid && k <= rule.Need; ++k) {
        valid = name[i + k] >= 0x80 && name[i + k] <= 0xBF;
      }
      if (valid) length = rule.Need + 1u;
    }
    if (length == 1 && IsC1(c)) return true;
    i += length;
  }
  return false;
}

}  // namespace pelmorix
