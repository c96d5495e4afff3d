// The fixed parts of the ZIP records the walks read: signatures, sizes and field offsets, named
// after the fields of PKWARE's application note (APPNOTE.TXT 6.3, sections 4.3.7 local file
// header, 4.3.9 data descriptor, 4.3.12 central directory header, 4.3.14 zip64 end of central
// directory record, 4.3.15 its locator, 4.3.16 end of central directory record, and 4.5.1
// for the blocks of an extra field). Every offset counts from the record's first byte, its
// signature, as the application note's layouts do; a name shortens the note's where that is
// long ("number of the disk with the start of the central directory").
#pragma once

#include <cstdint>

#include "zip/le.h"

namespace pelmorix {

/// The first four bytes of a record, read as one little-endian number.
using ZipSignature = uint32_t;
constexpr uint32_t SignatureSize = 4;

/// A little-endian field of a record, of the width of `Value`.
template <typename Value>
struct Field {
  uint32_t Offset;  ///< from the record's first byte
  constexpr uint32_t Size() const { return sizeof(Value); }
};
using Field16 = Field<uint16_t>;
using Field32 = Field<uint32_t>;
using Field64 = Field<uint64_t>;

/// A record's fixed part, or a piece of it, held in memory; reads fields by their names.
class RecordView {
 public:
  /// `bytes` hold the record from its offset `first` on: 0 where the signature is among
  /// them, SignatureSize where it was read apart.
  explicit RecordView(const uint8_t* bytes, uint32_t first = 0) : bytes_(bytes), first_(first) {}
  uint16_t operator[](Field16 field) const { return Le16(At(field.Offset)); }
  uint32_t operator[](Field32 field) const { return Le32(At(field.Offset)); }
  uint64_t operator[](Field64 field) const { return Le64(At(field.Offset)); }
  /// The record's byte at `offset`, which must lie among the bytes held.
  const uint8_t* At(uint32_t offset) const { return bytes_ + (offset - first_); }

 private:
  const uint8_t* bytes_;
  uint32_t first_;
};

/// The general purpose bit flag's bit 3: sizes and CRC-32 follow the data in a descriptor.
constexpr uint16_t DataDescriptorFlag = 1 << 3;

/// Local file header; the file name and the extra field follow its fixed part.
struct LocalHeader {
  static constexpr Field16 VersionNeededToExtract{4};
  static constexpr Field16 GeneralPurposeBitFlag{6};
  static constexpr Field16 CompressionMethod{8};
  static constexpr Field16 LastModFileTime{10};
  static constexpr Field16 LastModFileDate{12};
  static constexpr Field32 Crc32{14};
  static constexpr Field32 CompressedSize{18};
  static constexpr Field32 UncompressedSize{22};
  static constexpr Field16 FileNameLength{26};
  static constexpr Field16 ExtraFieldLength{28};
};
constexpr ZipSignature LocalHeaderSig = 0x04034B50;
constexpr uint32_t LocalHeaderSize = 30;

/// Data descriptor: CRC-32, compressed size and uncompressed size behind the data, of 4 bytes
/// each, or of 8 for the sizes where the entry has ZIP64 sizes; its signature is optional, so
/// these are its smallest sizes.
constexpr uint32_t DataDescriptorSize = 12;
constexpr uint32_t Zip64DataDescriptorSize = 20;

/// Central directory file header; the file name, extra field and file comment follow.
struct CentralHeader {
  static constexpr Field16 VersionMadeBy{4};  ///< its upper byte names the host system
  static constexpr Field16 VersionNeededToExtract{6};
  static constexpr Field16 GeneralPurposeBitFlag{8};
  static constexpr Field16 CompressionMethod{10};
  static constexpr Field16 LastModFileTime{12};
  static constexpr Field16 LastModFileDate{14};
  static constexpr Field32 Crc32{16};
  static constexpr Field32 CompressedSize{20};
  static constexpr Field32 UncompressedSize{24};
  static constexpr Field16 FileNameLength{28};
  static constexpr Field16 ExtraFieldLength{30};
  static constexpr Field16 FileCommentLength{32};
  static constexpr Field16 DiskNumberStart{34};
  static constexpr Field16 InternalFileAttributes{36};
  static constexpr Field32 ExternalFileAttributes{38};  ///< MS-DOS bits in the low byte
  static constexpr Field32 RelativeOffsetOfLocalHeader{42};
};
constexpr ZipSignature CentralHeaderSig = 0x02014B50;
constexpr uint32_t CentralHeaderSize = 46;

/// Zip64 end of central directory record, without the extensible data sector.
struct Zip64EndRecord {
  /// Counts the bytes behind this field, not the twelve up to its end.
  static constexpr Field64 SizeOfZip64EndRecord{4};
  static constexpr Field16 VersionMadeBy{12};
  static constexpr Field16 VersionNeededToExtract{14};
  static constexpr Field32 NumberOfThisDisk{16};
  static constexpr Field32 DiskWithCentralDirectory{20};
  static constexpr Field64 EntriesOnThisDisk{24};
  static constexpr Field64 TotalEntries{32};
  static constexpr Field64 CentralDirectorySize{40};
  static constexpr Field64 CentralDirectoryOffset{48};  ///< from the start of its disk
};
constexpr ZipSignature Zip64EndSig = 0x06064B50;
constexpr uint32_t Zip64EndRecordSize = 56;

/// Zip64 end of central directory locator.
struct Zip64Locator {
  static constexpr Field32 DiskWithZip64EndRecord{4};
  static constexpr Field64 Zip64EndRecordOffset{8};  ///< relative offset of the record
  static constexpr Field32 TotalNumberOfDisks{16};
};
constexpr ZipSignature Zip64LocatorSig = 0x07064B50;
constexpr uint32_t Zip64LocatorSize = 20;
/// How far in front of an end record a ZIP64 locator stands: directly in front of it.
constexpr uint32_t Zip64LocatorDistance = Zip64LocatorSize;

/// End of central directory record; the .ZIP file comment follows.
struct EndRecord {
  static constexpr Field16 NumberOfThisDisk{4};
  static constexpr Field16 DiskWithCentralDirectory{6};
  static constexpr Field16 EntriesOnThisDisk{8};
  static constexpr Field16 TotalEntries{10};
  static constexpr Field32 CentralDirectorySize{12};
  static constexpr Field32 CentralDirectoryOffset{16};  ///< from the start of its disk
  static constexpr Field16 ZipFileCommentLength{20};
};
constexpr ZipSignature EndOfCentralSig = 0x06054B50;
constexpr uint32_t EndRecordSize = 22;
/// The longest .ZIP file comment (and file comment) a 16-bit length allows.
constexpr uint32_t LongestComment = 0xFFFF;

/// A block of an extra field: a header ID and a data size, then that many bytes of data.
struct ExtraBlock {
  static constexpr Field16 HeaderId{0};
  static constexpr Field16 DataSize{2};
};
constexpr uint32_t ExtraBlockHeaderSize = 4;

}  // namespace pelmorix
