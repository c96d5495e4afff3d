// The attribute rule: which MS-DOS attribute bits of an entry the reset switches clear.
#pragma once

#include <cstdint>

#include "core/switch_set.h"

namespace pelmorix {

/// Only entries made under this host system carry MS-DOS attribute bits.
constexpr uint8_t MsDosHost = 0;

/// True when "version made by" names MS-DOS as the host system: its upper byte does.
constexpr bool MadeUnderMsDos(uint16_t versionMadeBy) { return (versionMadeBy >> 8) == MsDosHost; }

/// The low byte of the external file attributes with the bits cleared that `switches` ask
/// for: read-only under ResetReadOnly, hidden under ResetHidden or ResetSystem, system
/// under ResetSystem. No other bit changes.
inline uint8_t ClearedAttributes(uint8_t attributes, const SwitchSet& switches) {
  constexpr uint8_t ReadOnlyBit = 0x01;
  constexpr uint8_t HiddenBit = 0x02;
  constexpr uint8_t SystemBit = 0x04;
  if (switches.ResetReadOnly) attributes &= ~ReadOnlyBit;
  if (switches.ResetHidden || switches.ResetSystem) attributes &= ~HiddenBit;
  if (switches.ResetSystem) attributes &= ~SystemBit;
  return attributes;
}

/// The attribute bits `switches` ask to clear: ClearedAttributes clears each of them alone.
inline uint8_t ClearableAttributes(const SwitchSet& switches) {
  return static_cast<uint8_t>(~ClearedAttributes(0xFF, switches));
}

}  // namespace pelmorix
