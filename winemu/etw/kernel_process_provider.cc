/*
 * Describes the payloads of the Kernel-Process events, start in versions 0 and 3, stop and image
 * load, and registers them so that a record can be decoded from its provider and descriptor. Each
 * layout is an ordered list of properties, and that order is the byte order of the payload, so a
 * change here must go together with the code that writes the events. EnsureKernelProcessSchemas is
 * the way in and has to run before such a record is looked up.
 */
#include "winemu/etw/kernel_process_provider.h"

#include <mutex>

#include "winemu/etw/tdh.h"

namespace winemu {
namespace {

// Fixed-size properties give their length in bytes. Strings leave it at 0, since they end at their
// terminating zero.
EtwSchemaProperty Prop(const char16_t* name, uint16_t in_type, uint16_t length = 0) {
  EtwSchemaProperty p;
  p.name = name;
  p.inType = in_type;
  p.length = length;
  return p;
}

constexpr char16_t kName[] = u"Microsoft-Windows-Kernel-Process";

void RegisterAll() {
  EtwEventSchema start0;
  start0.id = kKernelProcessStartEvent;
  start0.version = 0;
  start0.taskName = u"ProcessStart";
  start0.properties = {Prop(u"ProcessID", TDH_INTYPE_UINT32, 4),
                       Prop(u"CreateTime", TDH_INTYPE_FILETIME, 8),
                       Prop(u"ParentProcessID", TDH_INTYPE_UINT32, 4),
                       Prop(u"SessionID", TDH_INTYPE_UINT32, 4),
                       Prop(u"Flags", TDH_INTYPE_UINT32, 4),
                       Prop(u"ImageName", TDH_INTYPE_UNICODESTRING),
                       Prop(u"ImageChecksum", TDH_INTYPE_UINT32, 4),
                       Prop(u"TimeDateStamp", TDH_INTYPE_UINT32, 4),
                       Prop(u"PackageFullName", TDH_INTYPE_UNICODESTRING),
                       Prop(u"PackageRelativeAppId", TDH_INTYPE_UNICODESTRING)};
  EtwRegisterSchema(kKernelProcessProvider, kName, start0);

  // Version 3 puts its five additional properties between the old ones, not at the end.
  // CreateTime, at offset 4 in version 0, moves to 12 behind the sequence number, so a payload
  // must be read with the layout of its own version.
  EtwEventSchema start3;
  start3.id = kKernelProcessStartEvent;
  start3.version = 3;
  start3.taskName = u"ProcessStart";
  start3.properties = {Prop(u"ProcessID", TDH_INTYPE_UINT32, 4),
                       Prop(u"ProcessSequenceNumber", TDH_INTYPE_UINT64, 8),
                       Prop(u"CreateTime", TDH_INTYPE_FILETIME, 8),
                       Prop(u"ParentProcessID", TDH_INTYPE_UINT32, 4),
                       Prop(u"ParentProcessSequenceNumber", TDH_INTYPE_UINT64, 8),
                       Prop(u"SessionID", TDH_INTYPE_UINT32, 4),
                       Prop(u"Flags", TDH_INTYPE_UINT32, 4),
                       Prop(u"ProcessTokenElevationType", TDH_INTYPE_UINT32, 4),
                       Prop(u"ProcessTokenIsElevated", TDH_INTYPE_UINT32, 4),
                       Prop(u"MandatoryLabel", TDH_INTYPE_UINT32, 4),
                       Prop(u"ImageName", TDH_INTYPE_UNICODESTRING),
                       Prop(u"ImageChecksum", TDH_INTYPE_UINT32, 4),
                       Prop(u"TimeDateStamp", TDH_INTYPE_UINT32, 4),
                       Prop(u"PackageFullName", TDH_INTYPE_UNICODESTRING),
                       Prop(u"PackageRelativeAppId", TDH_INTYPE_UNICODESTRING)};
  EtwRegisterSchema(kKernelProcessProvider, kName, start3);

  EtwEventSchema stop;
  stop.id = kKernelProcessStopEvent;
  stop.taskName = u"ProcessStop";
  // The fixed part is 4 + 8 + 8 + 4 = 24 bytes. The name after it is the only ANSI string among
  // these layouts.
  stop.properties = {
      Prop(u"ProcessID", TDH_INTYPE_UINT32, 4), Prop(u"CreateTime", TDH_INTYPE_FILETIME, 8),
      Prop(u"ExitTime", TDH_INTYPE_FILETIME, 8), Prop(u"ExitCode", TDH_INTYPE_UINT32, 4),
      Prop(u"ImageName", TDH_INTYPE_ANSISTRING)};
  EtwRegisterSchema(kKernelProcessProvider, kName, stop);

  EtwEventSchema image;
  image.id = kKernelImageLoadEvent;
  image.taskName = u"ImageLoad";
  // Base, size and default base are pointer-sized and fixed at 8 bytes, so the name starts at
  // offset 36. The checksum is spelled ImageCheckSum here but ImageChecksum in the starts, which
  // matters to a lookup by exact name.
  image.properties = {
      Prop(u"ImageBase", TDH_INTYPE_POINTER, 8),    Prop(u"ImageSize", TDH_INTYPE_POINTER, 8),
      Prop(u"ProcessID", TDH_INTYPE_UINT32, 4),     Prop(u"ImageCheckSum", TDH_INTYPE_UINT32, 4),
      Prop(u"TimeDateStamp", TDH_INTYPE_UINT32, 4), Prop(u"DefaultBase", TDH_INTYPE_POINTER, 8),
      Prop(u"ImageName", TDH_INTYPE_UNICODESTRING)};
  EtwRegisterSchema(kKernelProcessProvider, kName, image);
}

}  // namespace

// May be called from any thread and as often as wanted: call_once registers the schemas a single
// time, and callers arriving meanwhile wait until that is done.
void EnsureKernelProcessSchemas() {
  static std::once_flag once;
  std::call_once(once, RegisterAll);
}

}  // namespace winemu
