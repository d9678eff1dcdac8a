#include "platform/volume/ntfs.h"

#include <cstring>
#include <set>

#include "core/logging/logging.h"
#include "platform/files/file.h"
#include "platform/files/platform_file.h"
#include "winemu/base/event.h"
#include "winemu/files/volumes/ntfs_volume.h"

namespace {

constexpr uint32_t kStandardInformation = 0x10;
constexpr uint32_t kAttributeList = 0x20;
constexpr uint32_t kFileName = 0x30;
constexpr uint32_t kEndOfAttributes = 0xFFFFFFFF;
constexpr uint64_t kRecordNumberMask = 0x0000FFFFFFFFFFFFull;

// File record header.
constexpr size_t kRecordSequence = 16;
constexpr size_t kRecordFirstAttribute = 20;
constexpr size_t kRecordFlags = 22;
constexpr size_t kRecordBytesInUse = 24;
constexpr size_t kRecordBaseReference = 32;
constexpr size_t kRecordHeaderSize = 40;
constexpr uint16_t kRecordInUse = 0x1;

// Attribute header; a resident attribute's header is 24 bytes.
constexpr size_t kAttributeMinimum = 16;
constexpr size_t kResidentHeader = 24;

// $STANDARD_INFORMATION: the USN at 64 in the 72-byte layout of NTFS 3.0
// and later. The older 48-byte layout has no USN: such a file was never
// journalled, its USN is 0.
constexpr size_t kUsnOffset = 64;
constexpr size_t kUsnEnd = 72;

// $FILE_NAME.
constexpr size_t kNameLength = 64;
constexpr size_t kNameSpace = 65;
constexpr size_t kName = 66;
constexpr uint8_t kPosix = 0;
constexpr uint8_t kWin32 = 1;
constexpr uint8_t kDos = 2;
constexpr uint8_t kWin32AndDos = 3;

// $ATTRIBUTE_LIST entry.
constexpr size_t kEntryLength = 4;
constexpr size_t kEntryReference = 16;
constexpr size_t kEntryMinimum = 24;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t Get64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

std::span<const uint8_t> MftAnalyzer::RecordOf(const std::vector<uint8_t>& output) {
  const size_t header = winemu::kNtfsFileRecordOutputHeader;
  if (output.size() < header) return {};
  const uint32_t length = Get32(output.data() + 8);
  if (length < kRecordHeaderSize || length > output.size() - header) return {};
  std::span<const uint8_t> record(output.data() + header, length);
  const uint32_t in_use = Get32(record.data() + kRecordBytesInUse);
  if (in_use >= kRecordHeaderSize && in_use <= length) record = record.first(in_use);
  return record;
}

NimboStatus MftAnalyzer::SplitAttributes(std::span<const uint8_t> record,
                                         std::vector<std::span<const uint8_t>>& attributes) {
  attributes.clear();
  if (record.size() < kRecordHeaderSize) return TK_FAIL(kStatusInvalidFormat);
  size_t offset = Get16(record.data() + kRecordFirstAttribute);
  for (;;) {
    // Every record ends its attributes with the end marker; running out of
    // bytes before it is damage.
    if (offset < kRecordHeaderSize || offset > record.size() || record.size() - offset < 4) {
      return TK_FAIL(kStatusInvalidFormat);
    }
    if (Get32(record.data() + offset) == kEndOfAttributes) return kStatusSuccess;
    if (record.size() - offset < kAttributeMinimum) return TK_FAIL(kStatusInvalidFormat);
    const uint32_t length = Get32(record.data() + offset + 4);
    // A zero length would walk in place for ever.
    if (length < kAttributeMinimum || length > record.size() - offset) {
      return TK_FAIL(kStatusInvalidFormat);
    }
    attributes.push_back(record.subspan(offset, length));
    offset += length;
  }
}

std::optional<std::vector<uint8_t>> MftAnalyzer::ReadFileRecord(uint64_t record_number) {
  if (buffer_size_ == 0) {
    if (!winemu::IsValidHandleValue(overlapped_.hEvent)) {
      TK_TRACE_CLEANUP(kStatusInvalidOrUnpermittedStateEncountered);
      return std::nullopt;
    }
    winemu::NTFS_VOLUME_DATA_BUFFER volume{};
    winemu::DWORD returned = 0;
    if (!winemu::DeviceIoControl(file_, winemu::FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, &volume,
                                 sizeof(volume), &returned, &overlapped_) &&
        (winemu::GetLastError() != winemu::ERROR_IO_PENDING ||
         !winemu::GetOverlappedResult(file_, &overlapped_, &returned, true))) {
      TK_TRACE_SYSTEM_ERROR(kStatusAnIoctlCallFailed, winemu::GetLastError());
      TK_TRACE_CLEANUP(kStatusAnIoctlCallFailed);
      not_ntfs_ = true;
      return std::nullopt;
    }
    // A record segment is at most a few KiB; a size beyond that is no NTFS
    // answer and would only make the buffers huge.
    if (volume.BytesPerFileRecordSegment == 0 || volume.BytesPerFileRecordSegment > (1u << 20)) {
      TK_TRACE_CLEANUP(kStatusInvalidValue);
      not_ntfs_ = true;
      return std::nullopt;
    }
    buffer_size_ = volume.BytesPerFileRecordSegment + 15;
  }

  std::vector<uint8_t> output(buffer_size_, 0);
  winemu::NTFS_FILE_RECORD_INPUT_BUFFER input;
  input.FileReferenceNumber = static_cast<int64_t>(record_number & kRecordNumberMask);
  winemu::DWORD returned = 0;
  if (!winemu::DeviceIoControl(file_, winemu::FSCTL_GET_NTFS_FILE_RECORD, &input, sizeof(input),
                               output.data(), static_cast<winemu::DWORD>(output.size()), &returned,
                               &overlapped_) &&
      (winemu::GetLastError() != winemu::ERROR_IO_PENDING ||
       !winemu::GetOverlappedResult(file_, &overlapped_, &returned, true))) {
    TK_TRACE_SYSTEM_ERROR(kStatusAnIoctlCallFailed, winemu::GetLastError());
    TK_TRACE_CLEANUP(kStatusAnIoctlCallFailed);
    return std::nullopt;
  }
  output.resize(std::min<size_t>(returned, output.size()));
  if (output.size() < winemu::kNtfsFileRecordOutputHeader) {
    TK_TRACE_CLEANUP(kStatusInvalidFormat);
    return std::nullopt;
  }
  // For a record not in use the system answers with the nearest lower one.
  if ((Get64(output.data()) & kRecordNumberMask) != (record_number & kRecordNumberMask)) {
    TK_TRACE_CLEANUP(kStatusInvalidValue);
    return std::nullopt;
  }
  if (RecordOf(output).empty()) {
    TK_TRACE_CLEANUP(kStatusInvalidFormat);
    return std::nullopt;
  }
  return output;
}

NimboStatus MftAnalyzer::Analyze(uint64_t expected_reference, uint64_t expected_usn,
                                 uint64_t record_number, FileNameTimes& out) {
  expected_usn_ = expected_usn;
  const auto output = ReadFileRecord(record_number);
  if (!output) return TK_FAIL(not_ntfs_ ? kStatusNotSupported : kStatusNotFound);
  const std::span<const uint8_t> record = RecordOf(*output);
  if (std::memcmp(record.data(), "FILE", 4) != 0) return TK_FAIL(kStatusInvalidValue);
  if ((Get16(record.data() + kRecordFlags) & kRecordInUse) == 0) {
    return TK_FAIL(kStatusInvalidValue);
  }
  if (Get64(record.data() + kRecordBaseReference) != 0) return TK_FAIL(kStatusInvalidValue);
  const uint64_t reference = (static_cast<uint64_t>(Get16(record.data() + kRecordSequence)) << 48) |
                             (Get64(output->data()) & kRecordNumberMask);
  if (reference != expected_reference) return TK_FAIL(kStatusInvalidValue);

  validation_errors_ = 0;
  names_.clear();
  std::vector<std::span<const uint8_t>> attributes;
  if (SplitAttributes(record, attributes) != kStatusSuccess) ++validation_errors_;
  for (const auto& attribute : attributes) {
    // Failures count through the validation error count.
    (void)ProcessAttribute(reference, attribute);
  }
  if (validation_errors_ != 0) {
    TK_LOG(kLogDebug, "MftAnalyzer MFT validation errors occurred while parsing.  Aborting.");
    return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  }
  for (const uint8_t space : {kWin32, kWin32AndDos, kPosix}) {
    const auto it = names_.find(space);
    if (it != names_.end()) {
      out = it->second;
      out.reserved = 0;
      return kStatusSuccess;
    }
  }
  return TK_FAIL(kStatusNotFound);
}

NimboStatus MftAnalyzer::ProcessAttribute(uint64_t file_reference,
                                          std::span<const uint8_t> attribute) {
  if (attribute.size() < kAttributeMinimum) return TK_FAIL(kStatusInvalidParameter);
  if (attribute[8] != 0) return kStatusSuccess;  // non-resident: nothing of ours there
  const uint32_t type = Get32(attribute.data());
  if (type != kStandardInformation && type != kAttributeList && type != kFileName) {
    return kStatusSuccess;
  }
  // The resident value must lie inside the attribute.
  if (attribute.size() < kResidentHeader) {
    ++validation_errors_;
    return TK_FAIL(kStatusInvalidFormat);
  }
  const uint32_t value_length = Get32(attribute.data() + 16);
  const uint16_t value_offset = Get16(attribute.data() + 20);
  if (value_offset > attribute.size() || value_length > attribute.size() - value_offset) {
    ++validation_errors_;
    return TK_FAIL(kStatusInvalidFormat);
  }
  const uint8_t* value = attribute.data() + value_offset;

  switch (type) {
    case kStandardInformation: {
      const uint64_t usn = value_length >= kUsnEnd ? Get64(value + kUsnOffset) : 0;
      if (usn != expected_usn_) {
        ++validation_errors_;
        TK_TRACE_SET(kStatusInvalidValue);
        return kStatusInvalidValue;
      }
      return kStatusSuccess;
    }
    case kAttributeList: {
      const NimboStatus status = ProcessAttributeList(file_reference, value, value_length);
      if (status != kStatusSuccess) return TK_FAIL(status);
      return kStatusSuccess;
    }
    default: {
      if (value_length < kName) {
        ++validation_errors_;
        return TK_FAIL(kStatusInvalidFormat);
      }
      const uint8_t characters = value[kNameLength];
      if (static_cast<size_t>(characters) * 2 > value_length - kName) {
        ++validation_errors_;
        return TK_FAIL(kStatusInvalidFormat);
      }
      const uint8_t space = value[kNameSpace];
      std::u16string name(characters, u'\0');
      if (characters > 0) std::memcpy(name.data(), value + kName, characters * 2u);
      switch (space) {
        case kWin32:
          TK_LOG(kLogTrace, "MftAnalyzer: Win32 filename: %.*S", static_cast<int>(characters),
                 name.c_str());
          break;
        case kWin32AndDos:
          TK_LOG(kLogTrace, "MftAnalyzer: Win32AndDOS filename: %.*S", static_cast<int>(characters),
                 name.c_str());
          break;
        case kPosix:
          TK_LOG(kLogTrace, "MftAnalyzer: POSIX filename: %.*S", static_cast<int>(characters),
                 name.c_str());
          break;
        case kDos:
          return kStatusSuccess;
        default:
          TK_LOG(kLogTrace, "MftAnalyzer: Unknown filename namespace: %u",
                 static_cast<unsigned>(space));
          return kStatusSuccess;
      }
      FileNameTimes& times = names_[space];
      times.creationTime = Get64(value + 8);
      times.lastWriteTime = Get64(value + 16);
      times.mftChangeTime = Get64(value + 24);
      times.lastAccessTime = Get64(value + 32);
      times.reserved = 0;
      return kStatusSuccess;
    }
  }
}

NimboStatus MftAnalyzer::ProcessAttributeList(uint64_t base_reference, const uint8_t* value,
                                              uint32_t length) {
  const uint64_t base_record = base_reference & kRecordNumberMask;
  std::set<uint64_t> done{base_record};
  if (value == nullptr) return TK_FAIL(kStatusInvalidParameter);
  if (length >= 4 && Get32(value) == kEndOfAttributes) return kStatusSuccess;

  for (uint32_t offset = 0; length - offset >= kEntryMinimum;) {
    const uint8_t* entry = value + offset;
    const uint32_t type = Get32(entry);
    const uint16_t entry_length = Get16(entry + kEntryLength);
    if (type == 0 || type == kEndOfAttributes || entry_length == 0) break;
    // An entry that claims more than is left, or too little for its own
    // fields, is damage.
    if (entry_length < kEntryMinimum || entry_length > length - offset) {
      ++validation_errors_;
      return TK_FAIL(kStatusInvalidFormat);
    }
    const uint64_t number = Get64(entry + kEntryReference) & kRecordNumberMask;
    offset += entry_length;
    if (done.count(number) != 0) continue;

    const auto output = ReadFileRecord(number);
    if (!output) {
      ++validation_errors_;
      return TK_FAIL(kStatusInvalidFormat);
    }
    const std::span<const uint8_t> record = RecordOf(*output);
    if (std::memcmp(record.data(), "FILE", 4) != 0 ||
        (Get16(record.data() + kRecordFlags) & kRecordInUse) == 0) {
      ++validation_errors_;
      return TK_FAIL(kStatusInvalidFormat);
    }
    if ((Get64(record.data() + kRecordBaseReference) & kRecordNumberMask) != base_record) {
      ++validation_errors_;
      return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
    }
    std::vector<std::span<const uint8_t>> attributes;
    if (SplitAttributes(record, attributes) != kStatusSuccess) {
      ++validation_errors_;
      return TK_FAIL(kStatusInvalidFormat);
    }
    for (const auto& attribute : attributes) {
      if (Get32(attribute.data()) == kAttributeList) {
        TK_LOG(kLogTrace, "MftAnalyzer: Found nested $ATTRIBUTE_LIST");
        continue;
      }
      TK_RETURN_IF_ERROR(ProcessAttribute(base_reference, attribute));
    }
    done.insert(number);
  }
  return kStatusSuccess;
}

namespace Ntfs {

NimboStatus ReadFileNameTimes(const WString& path, const std::array<uint8_t, 16>& expected_file_id,
                              uint64_t expected_usn, uint64_t record_number, FileNameTimes& out) {
  Vantrell::File file;
  const NimboStatus opened = PlatformFile::Open(file, false, path, FileAccessKind::Attributes,
                                                false, PlatformFile::DefaultShareMode, false);
  if (opened != kStatusSuccess) return opened;
  winemu::HANDLE event = winemu::CreateEventW(nullptr, false, false, nullptr);
  if (event == nullptr) return TK_FAIL(kStatusFailedToCreateAnEvent);
  uint64_t expected_reference;
  std::memcpy(&expected_reference, expected_file_id.data(), sizeof(expected_reference));
  NimboStatus status;
  {
    MftAnalyzer analyzer(file.handle, event);
    status = analyzer.Analyze(expected_reference, expected_usn, record_number, out);
  }
  (void)winemu::CloseHandle(event);  // a fresh event of ours; closing cannot fail usefully
  file.Close();
  if (status != kStatusSuccess) return TK_FAIL(status);
  return kStatusSuccess;
}

}  // namespace Ntfs
