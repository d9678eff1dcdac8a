#include "platform/files/yaml_file.h"

#include "core/logging/unit_trace.h"
#include "document/yaml/yaml_lib.h"
#include "platform/files/file.h"

namespace YamlLib {

NimboStatus FileToJson(const WString& path, Buffer& json) {
  Buffer yaml;
  NimboStatus status = Vantrell::File::ReadWholeFile(path, yaml, false, kMaxYamlFileBytes);
  if (status == kStatusSuccess) status = YamlToJson(yaml, json);
  if (status != kStatusSuccess) TK_UNIT_TRACE_CLEANUP("YamlLib", status);
  return status;
}

}  // namespace YamlLib
