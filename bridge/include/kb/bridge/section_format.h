// Byte layout of the bridge section and the names of its kernel objects. The layout is shared
// with other programs byte for byte: little-endian, no padding beyond what is written here.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kb/bridge/bridge_types.h"

// Block states (SharedStreamHeader::streamState).
constexpr int32_t STREAM_IDLE = 0;
constexpr int32_t STREAM_READING = 1;
constexpr int32_t STREAM_WRITING = 2;

// Sample flags (SharedStreamHeader::sampleFlags).
constexpr uint16_t SAMPLE_SYNCPOINT = 0x1;
constexpr uint16_t SAMPLE_PREROLL = 0x2;
constexpr uint16_t SAMPLE_DISCONTINUITY = 0x4;

// SharedSectionHeader::sectionFlags: the writer is not streaming.
constexpr uint16_t SECTION_STOPPED = 0x200;

// At offset 0 of the section.
struct SharedSectionHeader {
  int32_t streamCount;
  uint8_t reserved0[4];
  int64_t streamSize;
  uint16_t readerCount;
  uint8_t reserved1[2];
  int32_t ownerPresent;
  uint16_t sectionFlags;
  uint8_t reserved2[2];
  int32_t multiReader;
  uint16_t formatSize;
  uint8_t reserved3[6];
};
static_assert(sizeof(SharedSectionHeader) == 40, "section header is 40 bytes");
static_assert(offsetof(SharedSectionHeader, streamCount) == 0, "layout");
static_assert(offsetof(SharedSectionHeader, streamSize) == 8, "layout");
static_assert(offsetof(SharedSectionHeader, readerCount) == 16, "layout");
static_assert(offsetof(SharedSectionHeader, ownerPresent) == 20, "layout");
static_assert(offsetof(SharedSectionHeader, sectionFlags) == 24, "layout");
static_assert(offsetof(SharedSectionHeader, multiReader) == 28, "layout");
static_assert(offsetof(SharedSectionHeader, formatSize) == 32, "layout");

// One per block, directly followed by the block's data area. Blocks follow each other without
// padding, so a header may sit at any byte offset: the bridge reads and writes its fields by copy.
struct SharedStreamHeader {
  int64_t dataLength;
  int32_t streamState;
  uint32_t tickCount;
  uint16_t sampleFlags;
  uint16_t pendingReads;
  uint8_t reserved[4];
  int64_t startTime;
  int64_t stopTime;
};
static_assert(sizeof(SharedStreamHeader) == 40, "stream header is 40 bytes");
static_assert(offsetof(SharedStreamHeader, dataLength) == 0, "layout");
static_assert(offsetof(SharedStreamHeader, streamState) == 8, "layout");
static_assert(offsetof(SharedStreamHeader, tickCount) == 12, "layout");
static_assert(offsetof(SharedStreamHeader, sampleFlags) == 16, "layout");
static_assert(offsetof(SharedStreamHeader, pendingReads) == 18, "layout");
static_assert(offsetof(SharedStreamHeader, startTime) == 24, "layout");
static_assert(offsetof(SharedStreamHeader, stopTime) == 32, "layout");

// AM_MEDIA_TYPE in its 64-bit layout: callers with DirectShow headers pass theirs by
// reinterpret_cast. The blob at offset 40 of the section starts with these 88 bytes.
struct BridgeMediaType {
  GUID majortype;
  GUID subtype;
  int32_t bFixedSizeSamples;
  int32_t bTemporalCompression;
  uint32_t lSampleSize;
  GUID formattype;
  void* pUnk;  // IUnknown*
  uint32_t cbFormat;
  BYTE* pbFormat;
};
static_assert(sizeof(BridgeMediaType) == 88, "media type record is 88 bytes (64-bit layout)");
static_assert(offsetof(BridgeMediaType, majortype) == 0, "layout");
static_assert(offsetof(BridgeMediaType, subtype) == 16, "layout");
static_assert(offsetof(BridgeMediaType, bFixedSizeSamples) == 32, "layout");
static_assert(offsetof(BridgeMediaType, bTemporalCompression) == 36, "layout");
static_assert(offsetof(BridgeMediaType, lSampleSize) == 40, "layout");
static_assert(offsetof(BridgeMediaType, formattype) == 44, "layout");
static_assert(offsetof(BridgeMediaType, pUnk) == 64, "layout");
static_assert(offsetof(BridgeMediaType, cbFormat) == 72, "layout");
static_assert(offsetof(BridgeMediaType, pbFormat) == 80, "layout");

namespace kb::bridge {

constexpr size_t SECTION_HEADER_SIZE = 40;
constexpr size_t STREAM_HEADER_SIZE = 40;
constexpr size_t MEDIA_TYPE_RECORD_SIZE = 88;
// formatSize is 16 bits wide.
constexpr uint32_t MAX_FORMAT_BLOCK = 0xFFFFu - MEDIA_TYPE_RECORD_SIZE;  // 65,447
// Mutex names are formatted into buffers of this many UTF-16 units, terminator included.
constexpr size_t MAX_OBJECT_NAME = 260;
constexpr wchar_t SECTION_NAME_PREFIX[] = L"R64";

// Size of a section: 40 + formatSize + streamCount x (40 + streamSize). False on overflow or on a
// count or size below 1.
bool SectionSize(int64_t streamSize, int32_t streamCount, uint32_t formatSize, uint64_t& size);

// "R64" + mapping name. False when it does not fit (out holds MAX_OBJECT_NAME units).
bool FormatPrefixedName(const wchar_t* mappingName, wchar_t* out, size_t outUnits);
// "%sMutex" of the prefixed name.
bool FormatSectionMutexName(const wchar_t* prefixedName, wchar_t* out, size_t outUnits);
// "%sMutexStream%d" of the prefixed name and block index (decimal, from 0).
bool FormatStreamMutexName(const wchar_t* prefixedName, int32_t index, wchar_t* out, size_t outUnits);

// Tick counts are 32-bit milliseconds that wrap; a is later than b when it lies less than half the
// range ahead of it.
inline bool TickAfter(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

}  // namespace kb::bridge
