/*
 * Turns the rule that refused an archive into fixed text, through one switch that keeps no state
 * and allocates nothing.
 */
#include "zip/bad_reason.h"

namespace pelmorix {

// Each result is a string literal, so it is never null, stays valid for the whole run and must not
// be freed.
const char* BadReasonName(BadReason reason) {
  // There is no default label, so compilers that check switches over enums can warn when a new
  // enumerator has no case here. The texts are typed by hand: renaming an enumerator means
  // changing its string too.
  switch (reason) {
    case BadReason::None:
      return "None";
    case BadReason::TooLarge:
      return "TooLarge";
    case BadReason::CutShort:
      return "CutShort";
    case BadReason::NoSignature:
      return "NoSignature";
    case BadReason::NameHoldsEsc:
      return "NameHoldsEsc";
    case BadReason::LocalAfterCentral:
      return "LocalAfterCentral";
    case BadReason::DataDescriptor:
      return "DataDescriptor";
    case BadReason::OtherDisk:
      return "OtherDisk";
    case BadReason::EndRecordMismatch:
      return "EndRecordMismatch";
    case BadReason::PairingBroken:
      return "PairingBroken";
    case BadReason::CommentOutsideFile:
      return "CommentOutsideFile";
    case BadReason::Zip64LocatorInFront:
      return "Zip64LocatorInFront";
    case BadReason::EndSignatureAfter:
      return "EndSignatureAfter";
    case BadReason::OtherReadableEndRecord:
      return "OtherReadableEndRecord";
    case BadReason::NoEndRecord:
      return "NoEndRecord";
    case BadReason::Zip64RecordsBroken:
      return "Zip64RecordsBroken";
    case BadReason::DirectoryOutsideFile:
      return "DirectoryOutsideFile";
    case BadReason::ReadableWithoutPrefix:
      return "ReadableWithoutPrefix";
    case BadReason::HeaderOutsideDirectory:
      return "HeaderOutsideDirectory";
    case BadReason::Zip64ValueMissing:
      return "Zip64ValueMissing";
    case BadReason::EntryReachesDirectory:
      return "EntryReachesDirectory";
    case BadReason::EntriesOverlap:
      return "EntriesOverlap";
    case BadReason::OtherFirstMarker:
      return "OtherFirstMarker";
  }
  // Reached only by a value outside the enumerators, such as 200 cast to BadReason, which the
  // uint8_t underlying type can hold.
  return "?";
}

}  // namespace pelmorix
