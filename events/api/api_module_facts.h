// The facts an "api" event carries of a module file it names (the final
// user module, a hook module, the driver behind a device): the SHA-256
// text and the signer list, read through the shared file objects. The list
// has one SignatureNested per verified signature (signer, status name,
// thumbprint; it exists when the signer was summarised and has a subject,
// it is trusted when the signer was summarised and its status is
// "trusted"); a file without signatures gives one entry that does not
// exist, with the record's status text when it has one.
//
// Callers: the API-event builder and its source builders on the events
// queue thread. Thread-safety: any thread; the file objects lock
// themselves.
#pragma once

#include <string>
#include <vector>

#include "eventlib/signature_nested.h"
#include "platform/security/signature_info.h"
#include "winemu/base/wstring.h"

namespace ApiModuleFacts {

// The signer list of `signature` as described above.
std::vector<SignatureNested> SignatureList(const SignatureInfo& signature);

// The SHA-256 text (untouched when the file object has none) and the
// signer list of the file at `path`. False, both outputs untouched, when
// the file object cannot be had (a missing file, no cache yet).
bool Read(const WString& path, std::string& sha256, std::vector<SignatureNested>& signatures);

}  // namespace ApiModuleFacts
