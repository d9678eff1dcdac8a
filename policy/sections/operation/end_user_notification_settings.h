// The popup record of the "endUserNotification" section
// (PolicyConfig::EndUserNotificationSection, config_sections.h): one per
// alert kind. The message is a template the notification feature fills in;
// the reader stores it as the policy wrote it.
//
// Thread-safety: a plain value; snapshots hold their own copies.
#pragma once

#include "document/utf/unicode.h"
#include "policy/policy_config.h"
#include "winemu/base/wstring.h"

struct PolicyConfig::PopupSettings {
  StringLib::Unicode message;
  bool enabled = true;
};
