// The message of every NimboStatus value. Values are stable (they are written
// into logs and some callers act on particular ones) and never renumbered.
#include "core/status.h"

#include "core/logging/logging.h"

namespace {

// Messages of 0, -1, ..., -333, indexed by the negated value; a null entry is
// a value without a message of its own.
constexpr const char* kDense[] = {
    "Success",                                                                            // 0
    "Undefined error",                                                                    // -1
    "Invalid parameter",                                                                  // -2
    "Invalid input",                                                                      // -3
    "Invalid or unpermitted state encountered",                                           // -4
    "Failure in an external software component",                                          // -5
    "Out of memory",                                                                      // -6
    "Not found",                                                                          // -7
    "Invalid value",                                                                      // -8
    "Invalid type",                                                                       // -9
    "Too big",                                                                            // -10
    "Load failure",                                                                       // -11
    "I/O error",                                                                          // -12
    "Invalid operation",                                                                  // -13
    "Invalid file",                                                                       // -14
    "Not permitted",                                                                      // -15
    "Overflow detected",                                                                  // -16
    "Timeout occurred",                                                                   // -17
    "Processes must continue",                                                            // -18
    "Send failure",                                                                       // -19
    "HTTP non-200 code received",                                                         // -20
    "Already exists",                                                                     // -21
    "Not implemented",                                                                    // -22
    "Upload incomplete",                                                                  // -23
    "Hash mismatch",                                                                      // -24
    "Invalid or unloadable module",                                                       // -25
    "Invalid or unloadable function",                                                     // -26
    "Response or result is pending",                                                      // -27
    "Invalid uninstall token",                                                            // -28
    "Denied",                                                                             // -29
    "Unreachable",                                                                        // -30
    "Canceled",                                                                           // -31
    "Out of range",                                                                       // -32
    "Invalid configuration",                                                              // -33
    "Start failed",                                                                       // -34
    "Already running",                                                                    // -35
    "Invalid format",                                                                     // -36
    "Unexpected failure",                                                                 // -37
    "Invalid task",                                                                       // -38
    "Lua failure",                                                                        // -39
    "Completed",                                                                          // -40
    "Conversion failure",                                                                 // -41
    "All subtasks failed",                                                                // -42
    "Threading error encountered",                                                        // -43
    "Name is too big",                                                                    // -44
    "Failed to authenticate with driver",                                                 // -45
    "Internal driver response is too large",                                              // -46
    "Failed to communicate with driver",                                                  // -47
    "Failed to open or create registry key",                                              // -48
    "Failed to set registry value",                                                       // -49
    "Failed to delete registry key",                                                      // -50
    "Existing endpoint file is from unknown publisher",                                   // -51
    "File write failed",                                                                  // -52
    "Failed to open registry key",                                                        // -53
    "Failed to create mail slot",                                                         // -54
    "File is not a PE file",                                                              // -55
    "Failed to compute Quillmark(tm)",                                                    // -56
    "Invalid registry hive",                                                              // -57
    "Kernel ioctl failed",                                                                // -58
    "Failed to enable token monitoring with alerts",                                      // -59
    "Failed to enable token protection with alerts",                                      // -60
    "Failed to enable token protection without alerts",                                   // -61
    "Failed to disable token monitoring and/or protection",                               // -62
    "Failed to set up event signaling",                                                   // -63
    "Driver minifilter installation failed",                                              // -64
    "Failed to open SC manager",                                                          // -65
    "Unable to access existing driver",                                                   // -66
    "Unable to modify existing driver installation",                                      // -67
    "Driver signature is invalid",                                                        // -68
    "Failed to load driver",                                                              // -69
    "Failed to delete file",                                                              // -70
    "Failed to execute file",                                                             // -71
    "Failed to resolve file path",                                                        // -72
    "Failed to creating or finding temporary file path",                                  // -73
    "Failure decompressing payload",                                                      // -74
    "Error creating file",                                                                // -75
    "Error seeking in file",                                                              // -76
    "Failure renaming file",                                                              // -77
    "Failure in the file upload manager",                                                 // -78
    "Failure to open file",                                                               // -79
    "Failure getting file metadata",                                                      // -80
    "Invalid local address",                                                              // -81
    "Invalid remote address",                                                             // -82
    "Invalid layer 2 protocol",                                                           // -83
    "Invalid layer 3 protocol",                                                           // -84
    "Invalid layer 4 protocol",                                                           // -85
    "Error retrieving active network connections",                                        // -86
    "Error retrieving active firewall rules",                                             // -87
    "Error retrieving process list",                                                      // -88
    "Failed to kill process",                                                             // -89
    "Failed to act on a process thread",                                                  // -90
    "Failed to get process features",                                                     // -91
    "Not a directory",                                                                    // -92
    "Required driver is not loaded",                                                      // -93
    "Database is invalid",                                                                // -94
    "Decryption failed",                                                                  // -95
    "Improper format string",                                                             // -96
    "Unicode conversion failed",                                                          // -97
    "Failed to instantiate classifier",                                                   // -98
    "Download failed",                                                                    // -99
    "Failed to start program",                                                            // -100
    "Failed to set file permissions",                                                     // -101
    "Failed to create HTTP(S) client",                                                    // -102
    "Failed to generate an id",                                                           // -103
    "Failed to reply to a synchronous kernel message",                                    // -104
    "Feature not requested by the task",                                                  // -105
    "Not supported",                                                                      // -106
    "CFI not supported on current hardware",                                              // -107
    "Admin privileges required",                                                          // -108
    "Install method unknown",                                                             // -109
    "Queue is full, event was dropped",                                                   // -110
    "Event store does not exist or is not in a valid state, events are not being saved",  // -111
    "Failed to create a thread",                                                          // -112
    "Failed to create an event",                                                          // -113
    "Registry delete value failed",                                                       // -114
    "Failed to read file",                                                                // -115
    "Too many results found",                                                             // -116
    "A provided buffer is too small",                                                     // -117
    "Failed to load internal settings",                                                   // -118
    "Data size is incorrect",                                                             // -119
    "Failed to initialize",                                                               // -120
    "An invalid or corrupted event was found in the store",                               // -121
    "An invalid file classification model was encountered",                               // -122
    "The requested file classification model was not found",                              // -123
    "Failed to save to persistent storage",                                               // -124
    "Failed to create service",                                                           // -125
    "Exceeded the recursion limit",                                                       // -126
    "Msgpack state is invalid",                                                           // -127
    "There are no valid event stores to be searched",                                     // -128
    "Protection tasking timed out waiting for a whitelist",                               // -129
    "Command is invalid",                                                                 // -130
    "Random number generator failure",                                                    // -131
    "Whitelist not installed",                                                            // -132
    "Invalid Whitelist",                                                                  // -133
    "No logs available",                                                                  // -134
    "Process is running in emulation on non-native CPU architecture",                     // -135
    nullptr,                                                                              // -136
    "Failed to register a sync kernel message registration",                              // -137
    "Failed to unregister a sync kernel message registration",                            // -138
    "Failed to create a sync kernel message queue",                                       // -139
    "At least one rule failed to install correctly",                                      // -140
    "At least one rule failed to uninstall correctly",                                    // -141
    "There was an error in a clips command",                                              // -142
    "Driver task could not be decoded from ini config",                                   // -143
    "Driver task could not be created",                                                   // -144
    "Driver task could not be converted to utf8",                                         // -145
    "Policy was applied but with errors",                                                 // -146
    "Policy application was partially successful; some actions not taken",                // -147
    "Policy was applied with errors and some actions not attempted",                      // -148
    "Failed to copy a file",                                                              // -149
    "File is not a Mach-O file",                                                          // -150
    "Sharing violation encountered",                                                      // -151
    "Timestamp mismatch",                                                                 // -152
    "Policy received with an older generation_number than the one currently applied",     // -153
    "Failed to save applied policy information",                                          // -154
    "The requested operation was made in the context of a transaction that is no longer active",  // -155
    "Applying the file classification config encountered one or more errors",              // -156
    "Invalid Version",                                                                     // -157
    "No requested updates were applicable",                                                // -158
    "All requested updates did not match feature version",                                 // -159
    "All requested updates are already tracked",                                           // -160
    "All requested updates are ignored since higher versions are already tracked",         // -161
    "The object is not signed",                                                            // -162
    "Whitelist task container could not be created",                                       // -163
    "Could not create a valid response",                                                   // -164
    "An expected good pointer was invalid",                                                // -165
    "Unsubscribed from service, but the service is still running",                         // -166
    "503 Error code was received from the server",                                         // -167
    "Kernel driver is running in compatibility mode, not all capabilities are enabled",    // -168
    "Not Equal",                                                                           // -169
    "Converting string to IPv4 address failed",                                            // -170
    "Attempted to convert an invalid IPv4 string (with optional CIDR)",                    // -171
    "Process is trusted",                                                                  // -172
    "Could not create a memory map (mmap)",                                                // -173
    "Could not mount a filesystem",                                                        // -174
    "An ioctl() call failed",                                                              // -175
    "One or more callback functions failed",                                               // -176
    "Vodazere is not yet fully started",                                                   // -177
    "An invalid index was supplied",                                                       // -178
    "Invalid Performance Counter",                                                         // -179
    "Blacklist not found",                                                                 // -180
    "Test failed",                                                                         // -181
    "Failed to get registry value",                                                        // -182
    "Failed to get registry value size",                                                   // -183
    "Failed to get registry key type",                                                     // -184
    "Registry key query failed",                                                           // -185
    "Failure compressing payload",                                                         // -186
    "Failed to encrypt",                                                                   // -187
    "SQLite database call returned SQLITE_ERROR",                                          // -188
    "SQLite database call returned SQLITE_MISUSE",                                         // -189
    "SQLite database is busy",                                                             // -190
    "Transactional retry attempt failed for SQlite query",                                 // -191
    "Rule response actions indicated, but array is empty",                                 // -192
    "Invalid rule response action type specified",                                         // -193
    "Vodazere has exceeded its specified reprovision count",                               // -194
    "There was a name mismatch",                                                           // -195
    "Auto update failed",                                                                  // -196
    "Not connected",                                                                       // -197
    "Alert is whitelisted",                                                                // -198
    "Requested process was not found",                                                     // -199
    "Failed to collect signer information",                                                // -200
    "Event log decryption failed, existing event logs will be erased",                     // -201
    "Invalid handle",                                                                      // -202
    "Windows Security Center service is not running",                                      // -203
    "Requested feature is not configured",                                                 // -204
    "The message is ignored",                                                              // -205
    "Vodazere not restarting",                                                             // -206
    "A stat call failed for a file",                                                       // -207
    "A chflags call failed",                                                               // -208
    "Restart is required",                                                                 // -209
    "Policy Failed, and rollback attempt failed",                                          // -210
    "Policy Failed, but rollback was successful",                                          // -211
    "There is no policy currently applied",                                                // -212
    "Installation unable to remove existing file with conflicting name",                   // -213
    "Installation unable to create required directories to continue",                      // -214
    "Installation unable to locate the provided file archive",                             // -215
    "Installation file archive is either missing or has duplicates of required files",     // -216
    "Initial Policy Application Failed",                                                   // -217
    "Provided public key was invalid",                                                     // -218
    "Signature could not be verified",                                                     // -219
    "Required condition not met",                                                          // -220
    "Unknown exception occurred",                                                          // -221
    "Unrecoverable Lua failure",                                                           // -222
    "Driver dependency failure; ensure the BFE/Base Filtering Engine service is running",  // -223
    "Document store does not exist or is not in a valid state, documents are not being saved",  // -224
    "An invalid or corrupted document was found in the store",                // -225
    "There are no valid document stores to be searched",                      // -226
    "Document log decryption failed, existing document logs will be erased",  // -227
    "The system does not have IPv6 enabled",                                  // -228
    "Failed to install endpoint artifacts",                                   // -229
    "Object is not initialized",                                              // -230
    "Helper process used by upgrade exited with non-zero exit code",          // -231
    "Invalid url",                                                            // -232
    "Failed to write",                                                        // -233
    "Context is closed",                                                      // -234
    "Agent is not running as root",                                           // -235
    "Failed to parse TYQ source",                                             // -236
    "Feature is disabled",                                                    // -237
    "Too many popups are already displayed",                                  // -238
    "Popup was not displayed",                                                // -239
    "Stream data not present",                                                // -240
    "Requested information is not available in the message",                  // -241
    "Semantic error in TYQ source",                                           // -242
    "Shutting Down",                                                          // -243
    "Too many requests",                                                      // -244
    "ServiceComms callback registration failed",                              // -245
    "Not running as PPL",                                                     // -246
    "Cannot upgrade from protected to unprotected",                           // -247
    "WSC service is not running",                                             // -248
    "Failed to register",                                                     // -249
    "Error with TYQ regex",                                                   // -250
    "File allowed after cloud lookup",                                        // -251
    "Not an ELF file",                                                        // -252
    "Certificate verification failed",                                        // -253
    "TYQ compilation failed",                                                 // -254
    "SQLite database call returned SQLITE_NOTADB / corrupted database",       // -255
    "Failed to create quarantine directory",                                  // -256
    "Error locating resource",                                                // -257
    "Error locking resource",                                                 // -258
    "Process does not have a TrustLevelSid",                                  // -259
    "A resource is unexpectedly protected",                                   // -260
    "Error creating marker SID",                                              // -261
    "Marker SID not found",                                                   // -262
    "Unmarked ProcessTrustLabel exists",                                      // -263
    "Already reported",                                                       // -264
    "Reporting limit exceeded",                                               // -265
    "Invalid rule format string",                                             // -266
    "Invalid rule response action",                                           // -267
    "Process was already killed",                                             // -268
    "OpenSSL library call failed",                                            // -269
    "Too many devices",                                                       // -270
    "No Name Mapping",                                                        // -271
    "Invalid comms client",                                                   // -272
    "Unable to connect to output server",                                     // -273
    "Error occurred during yaml parsing",                                     // -274
    "Error occurred during yaml emitting",                                    // -275
    "File path points to directory",                                          // -276
    "Processing failed",                                                      // -277
    "Transaction expired",                                                    // -278
    "Cannot terminate process",                                               // -279
    "Processing timed out",                                                   // -280
    "Processing was interrupted",                                             // -281
    "No more data available",                                                 // -282
    "Invalid uninstall token hash",                                           // -283
    "Invalid uninstall token",                                                // -284
    "cURL error",                                                             // -285
    "One or more kafka brokers are unavailable",                              // -286
    "All kafka brokers are unavailable",                                      // -287
    "Kafka message delivery failed",                                          // -288
    "Kafka encountered an unknown error",                                     // -289
    "Failure to truncate file",                                               // -290
    "Failure to flush file",                                                  // -291
    "Provided private key was invalid",                                       // -292
    "Invalid response body",                                                  // -293
    "Health status error",                                                    // -294
    "Requested resource is already locked",                                   // -295
    "Requested resource is not locked",                                       // -296
    "Invalid or unsupported proxy URL",                                       // -297
    "SOCKS5 handshake failed",                                                // -298
    "Receive failure",                                                        // -299
    "Unsupported or invalid PEM format",                                      // -300
    "Invalid or malformed CA certificate",                                    // -301
    "Invalid or malformed client certificate",                                // -302
    "Invalid or malformed client key",                                        // -303
    "SOCKS5 authentication failed",                                           // -304
    "Invalid TLS validation mode",                                            // -305
    "Invalid protocol",                                                       // -306
    "No valid hosts provided",                                                // -307
    "Unknown Kafka sasl type",                                                // -308
    "Invalid kafka compression value",                                        // -309
    "Invalid kafka partition value",                                          // -310
    "Invalid kafka header key",                                               // -311
    "Invalid kafka header value",                                             // -312
    "Invalid kafka topic",                                                    // -313
    "Invalid plimsets format string",                                         // -314
    "OpenSSL library system call failed",                                     // -315
    "Read only",                                                              // -316
    "OpenSSL failed to set TLS protocol versions",                            // -317
    "OpenSSL failed to set curves",                                           // -318
    "OpenSSL failed to set ciphers",                                          // -319
    "Invalid TLS protocol version",                                           // -320
    "Invalid TLS cipher",                                                     // -321
    "Invalid TLS curve",                                                      // -322
    "Not enough disk space",                                                  // -323
    "Force canceled",                                                         // -324
    "Canceling",                                                              // -325
    "Load signature static code failed",                                      // -326
    "Load signature sec requirement failed",                                  // -327
    "Load signature get signer failed",                                       // -328
    "Load signature copy signer info failed",                                 // -329
    "Load signature read team identifier failed",                             // -330
    "Load signature read signer identifier failed",                           // -331
    "Disk Arbitration failure",                                               // -332
    "Incomplete result",                                                      // -333
};
static_assert(sizeof(kDense) / sizeof(kDense[0]) == 334);

// Messages of -10000 .. -10003, indexed by -10000 - value.
constexpr const char* kWarnings[] = {
    "Warning",                                 // -10000
    "Partial eventing failure",                // -10001
    "Warning not found",                       // -10002
    "Process still active after termination",  // -10003
};

}  // namespace

const char* NimboStatusToString(NimboStatus status) {
  const int32_t v = static_cast<int32_t>(status);
  if (v <= 0 && v >= -333) {
    const char* text = kDense[-v];
    return text ? text : "Unknown error";
  }
  if (v == -339) return "File data is only in the cloud";
  if (v <= -10000 && v >= -10003) return kWarnings[-10000 - v];
  return "Unknown error";
}

NimboStatus NimboTraceFailure(NimboStatus status, const char* unit, unsigned line) {
  // The same line TK_TRACE_CLEANUP and TK_UNIT_TRACE_CLEANUP write.
  if (Logging::IsLevelEnabled(kLogTrace)) {
    Logging::LogMessage(kLogTrace, unit, line, "%s:%u Cleanup status (%s)", unit, line,
                        NimboStatusToString(status));
  }
  return status;
}
