// NimboStatus: the outcome of nearly every operation of the system. 0 is
// success, -1 and below are failures, -10000 and below are warnings. The
// numbers and their messages are a stable contract: they appear in logs and
// callers act on particular values (a lookup answers kStatusNotFound).
// NimboStatusToString may be called from any thread at any time.
// The type is [[nodiscard]]: a call whose status is dropped on purpose says
// so with a (void) cast and a comment giving the reason.
#pragma once

#include <cstdint>

enum [[nodiscard]] NimboStatus : int32_t{
    kStatusSuccess = 0,                                // "Success"
    kStatusUndefinedError = -1,                        // "Undefined error"
    kStatusInvalidParameter = -2,                      // "Invalid parameter"
    kStatusInvalidInput = -3,                          // "Invalid input"
    kStatusInvalidOrUnpermittedStateEncountered = -4,  // "Invalid or unpermitted state encountered"
    kStatusFailureInAnExternalSoftwareComponent =
        -5,                                         // "Failure in an external software component"
    kStatusOutOfMemory = -6,                        // "Out of memory"
    kStatusNotFound = -7,                           // "Not found"
    kStatusInvalidValue = -8,                       // "Invalid value"
    kStatusInvalidType = -9,                        // "Invalid type"
    kStatusTooBig = -10,                            // "Too big"
    kStatusLoadFailure = -11,                       // "Load failure"
    kStatusIOError = -12,                           // "I/O error"
    kStatusInvalidOperation = -13,                  // "Invalid operation"
    kStatusInvalidFile = -14,                       // "Invalid file"
    kStatusNotPermitted = -15,                      // "Not permitted"
    kStatusOverflowDetected = -16,                  // "Overflow detected"
    kStatusTimeoutOccurred = -17,                   // "Timeout occurred"
    kStatusProcessesMustContinue = -18,             // "Processes must continue"
    kStatusSendFailure = -19,                       // "Send failure"
    kStatusHTTPNon200CodeReceived = -20,            // "HTTP non-200 code received"
    kStatusAlreadyExists = -21,                     // "Already exists"
    kStatusNotImplemented = -22,                    // "Not implemented"
    kStatusUploadIncomplete = -23,                  // "Upload incomplete"
    kStatusHashMismatch = -24,                      // "Hash mismatch"
    kStatusInvalidOrUnloadableModule = -25,         // "Invalid or unloadable module"
    kStatusInvalidOrUnloadableFunction = -26,       // "Invalid or unloadable function"
    kStatusResponseOrResultIsPending = -27,         // "Response or result is pending"
    kStatusInvalidUninstallToken = -28,             // "Invalid uninstall token"
    kStatusDenied = -29,                            // "Denied"
    kStatusUnreachable = -30,                       // "Unreachable"
    kStatusCanceled = -31,                          // "Canceled"
    kStatusOutOfRange = -32,                        // "Out of range"
    kStatusInvalidConfiguration = -33,              // "Invalid configuration"
    kStatusStartFailed = -34,                       // "Start failed"
    kStatusAlreadyRunning = -35,                    // "Already running"
    kStatusInvalidFormat = -36,                     // "Invalid format"
    kStatusUnexpectedFailure = -37,                 // "Unexpected failure"
    kStatusInvalidTask = -38,                       // "Invalid task"
    kStatusLuaFailure = -39,                        // "Lua failure"
    kStatusCompleted = -40,                         // "Completed"
    kStatusConversionFailure = -41,                 // "Conversion failure"
    kStatusAllSubtasksFailed = -42,                 // "All subtasks failed"
    kStatusThreadingErrorEncountered = -43,         // "Threading error encountered"
    kStatusNameIsTooBig = -44,                      // "Name is too big"
    kStatusFailedToAuthenticateWithDriver = -45,    // "Failed to authenticate with driver"
    kStatusInternalDriverResponseIsTooLarge = -46,  // "Internal driver response is too large"
    kStatusFailedToCommunicateWithDriver = -47,     // "Failed to communicate with driver"
    kStatusFailedToOpenOrCreateRegistryKey = -48,   // "Failed to open or create registry key"
    kStatusFailedToSetRegistryValue = -49,          // "Failed to set registry value"
    kStatusFailedToDeleteRegistryKey = -50,         // "Failed to delete registry key"
    kStatusExistingEndpointFileIsFromUnknownPublisher =
        -51,                                  // "Existing endpoint file is from unknown publisher"
    kStatusFileWriteFailed = -52,             // "File write failed"
    kStatusFailedToOpenRegistryKey = -53,     // "Failed to open registry key"
    kStatusFailedToCreateMailSlot = -54,      // "Failed to create mail slot"
    kStatusFileIsNotAPEFile = -55,            // "File is not a PE file"
    kStatusFailedToComputeQuillmarkTm = -56,  // "Failed to compute Quillmark(tm)"
    kStatusInvalidRegistryHive = -57,         // "Invalid registry hive"
    kStatusKernelIoctlFailed = -58,           // "Kernel ioctl failed"
    kStatusFailedToEnableTokenMonitoringWithAlerts =
        -59,  // "Failed to enable token monitoring with alerts"
    kStatusFailedToEnableTokenProtectionWithAlerts =
        -60,  // "Failed to enable token protection with alerts"
    kStatusFailedToEnableTokenProtectionWithoutAlerts =
        -61,  // "Failed to enable token protection without alerts"
    kStatusFailedToDisableTokenMonitoringAndOr =
        -62,  // "Failed to disable token monitoring and/or protection"
    kStatusFailedToSetUpEventSignaling = -63,         // "Failed to set up event signaling"
    kStatusDriverMinifilterInstallationFailed = -64,  // "Driver minifilter installation failed"
    kStatusFailedToOpenSCManager = -65,               // "Failed to open SC manager"
    kStatusUnableToAccessExistingDriver = -66,        // "Unable to access existing driver"
    kStatusUnableToModifyExistingDriverInstallation =
        -67,                                // "Unable to modify existing driver installation"
    kStatusDriverSignatureIsInvalid = -68,  // "Driver signature is invalid"
    kStatusFailedToLoadDriver = -69,        // "Failed to load driver"
    kStatusFailedToDeleteFile = -70,        // "Failed to delete file"
    kStatusFailedToExecuteFile = -71,       // "Failed to execute file"
    kStatusFailedToResolveFilePath = -72,   // "Failed to resolve file path"
    kStatusFailedToCreatingOrFindingTemporaryFile =
        -73,  // "Failed to creating or finding temporary file path"
    kStatusFailureDecompressingPayload = -74,    // "Failure decompressing payload"
    kStatusErrorCreatingFile = -75,              // "Error creating file"
    kStatusErrorSeekingInFile = -76,             // "Error seeking in file"
    kStatusFailureRenamingFile = -77,            // "Failure renaming file"
    kStatusFailureInTheFileUploadManager = -78,  // "Failure in the file upload manager"
    kStatusFailureToOpenFile = -79,              // "Failure to open file"
    kStatusFailureGettingFileMetadata = -80,     // "Failure getting file metadata"
    kStatusInvalidLocalAddress = -81,            // "Invalid local address"
    kStatusInvalidRemoteAddress = -82,           // "Invalid remote address"
    kStatusInvalidLayer2Protocol = -83,          // "Invalid layer 2 protocol"
    kStatusInvalidLayer3Protocol = -84,          // "Invalid layer 3 protocol"
    kStatusInvalidLayer4Protocol = -85,          // "Invalid layer 4 protocol"
    kStatusErrorRetrievingActiveNetworkConnections =
        -86,  // "Error retrieving active network connections"
    kStatusErrorRetrievingActiveFirewallRules = -87,  // "Error retrieving active firewall rules"
    kStatusErrorRetrievingProcessList = -88,          // "Error retrieving process list"
    kStatusFailedToKillProcess = -89,                 // "Failed to kill process"
    kStatusFailedToActOnAProcessThread = -90,         // "Failed to act on a process thread"
    kStatusFailedToGetProcessFeatures = -91,          // "Failed to get process features"
    kStatusNotADirectory = -92,                       // "Not a directory"
    kStatusRequiredDriverIsNotLoaded = -93,           // "Required driver is not loaded"
    kStatusDatabaseIsInvalid = -94,                   // "Database is invalid"
    kStatusDecryptionFailed = -95,                    // "Decryption failed"
    kStatusImproperFormatString = -96,                // "Improper format string"
    kStatusUnicodeConversionFailed = -97,             // "Unicode conversion failed"
    kStatusFailedToInstantiateClassifier = -98,       // "Failed to instantiate classifier"
    kStatusDownloadFailed = -99,                      // "Download failed"
    kStatusFailedToStartProgram = -100,               // "Failed to start program"
    kStatusFailedToSetFilePermissions = -101,         // "Failed to set file permissions"
    kStatusFailedToCreateHTTPSClient = -102,          // "Failed to create HTTP(S) client"
    kStatusFailedToGenerateAnId = -103,               // "Failed to generate an id"
    kStatusFailedToReplyToASynchronousKernel =
        -104,  // "Failed to reply to a synchronous kernel message"
    kStatusFeatureNotRequestedByTheTask = -105,      // "Feature not requested by the task"
    kStatusNotSupported = -106,                      // "Not supported"
    kStatusCFINotSupportedOnCurrentHardware = -107,  // "CFI not supported on current hardware"
    kStatusAdminPrivilegesRequired = -108,           // "Admin privileges required"
    kStatusInstallMethodUnknown = -109,              // "Install method unknown"
    kStatusQueueIsFullEventWasDropped = -110,        // "Queue is full, event was dropped"
    kStatusEventStoreDoesNotExistOrIs = -111,    // "Event store does not exist or is not in a valid
                                                 // state, events are not being saved"
    kStatusFailedToCreateAThread = -112,         // "Failed to create a thread"
    kStatusFailedToCreateAnEvent = -113,         // "Failed to create an event"
    kStatusRegistryDeleteValueFailed = -114,     // "Registry delete value failed"
    kStatusFailedToReadFile = -115,              // "Failed to read file"
    kStatusTooManyResultsFound = -116,           // "Too many results found"
    kStatusAProvidedBufferIsTooSmall = -117,     // "A provided buffer is too small"
    kStatusFailedToLoadInternalSettings = -118,  // "Failed to load internal settings"
    kStatusDataSizeIsIncorrect = -119,           // "Data size is incorrect"
    kStatusFailedToInitialize = -120,            // "Failed to initialize"
    kStatusAnInvalidOrCorruptedEventWasFound =
        -121,  // "An invalid or corrupted event was found in the store"
    kStatusAnInvalidFileClassificationModelWasEncountered =
        -122,  // "An invalid file classification model was encountered"
    kStatusTheRequestedFileClassificationModelWasNot =
        -123,  // "The requested file classification model was not found"
    kStatusFailedToSaveToPersistentStorage = -124,  // "Failed to save to persistent storage"
    kStatusFailedToCreateService = -125,            // "Failed to create service"
    kStatusExceededTheRecursionLimit = -126,        // "Exceeded the recursion limit"
    kStatusMsgpackStateIsInvalid = -127,            // "Msgpack state is invalid"
    kStatusThereAreNoValidEventStoresTo = -128,  // "There are no valid event stores to be searched"
    kStatusProtectionTaskingTimedOutWaitingForA =
        -129,                        // "Protection tasking timed out waiting for a whitelist"
    kStatusCommandIsInvalid = -130,  // "Command is invalid"
    kStatusRandomNumberGeneratorFailure = -131,  // "Random number generator failure"
    kStatusWhitelistNotInstalled = -132,         // "Whitelist not installed"
    kStatusInvalidWhitelist = -133,              // "Invalid Whitelist"
    kStatusNoLogsAvailable = -134,               // "No logs available"
    kStatusProcessIsRunningInEmulationOnNon =
        -135,  // "Process is running in emulation on non-native CPU architecture"
    kStatusFailedToRegisterASyncKernelMessage =
        -137,  // "Failed to register a sync kernel message registration"
    kStatusFailedToUnregisterASyncKernelMessage =
        -138,  // "Failed to unregister a sync kernel message registration"
    kStatusFailedToCreateASyncKernelMessage =
        -139,                                     // "Failed to create a sync kernel message queue"
    kStatusAtLeastOneRuleFailedToInstall = -140,  // "At least one rule failed to install correctly"
    kStatusAtLeastOneRuleFailedToUninstall =
        -141,                               // "At least one rule failed to uninstall correctly"
    kStatusThereWasAnErrorInAClips = -142,  // "There was an error in a clips command"
    kStatusDriverTaskCouldNotBeDecodedFrom =
        -143,  // "Driver task could not be decoded from ini config"
    kStatusDriverTaskCouldNotBeCreated = -144,      // "Driver task could not be created"
    kStatusDriverTaskCouldNotBeConvertedTo = -145,  // "Driver task could not be converted to utf8"
    kStatusPolicyWasAppliedButWithErrors = -146,    // "Policy was applied but with errors"
    kStatusPolicyApplicationWasPartiallySuccessfulSomeActions =
        -147,  // "Policy application was partially successful; some actions not taken"
    kStatusPolicyWasAppliedWithErrorsAndSome =
        -148,  // "Policy was applied with errors and some actions not attempted"
    kStatusFailedToCopyAFile = -149,            // "Failed to copy a file"
    kStatusFileIsNotAMachOFile = -150,          // "File is not a Mach-O file"
    kStatusSharingViolationEncountered = -151,  // "Sharing violation encountered"
    kStatusTimestampMismatch = -152,            // "Timestamp mismatch"
    kStatusPolicyReceivedWithAnOlderGenerationNumber =
        -153,  // "Policy received with an older generation_number than the one currently applied"
    kStatusFailedToSaveAppliedPolicyInformation =
        -154,  // "Failed to save applied policy information"
    kStatusTheRequestedOperationWasMadeInThe =
        -155,  // "The requested operation was made in the context of a transaction that is no
               // longer active"
    kStatusApplyingTheFileClassificationConfigEncounteredOne =
        -156,  // "Applying the file classification config encountered one or more errors"
    kStatusInvalidVersion = -157,                    // "Invalid Version"
    kStatusNoRequestedUpdatesWereApplicable = -158,  // "No requested updates were applicable"
    kStatusAllRequestedUpdatesDidNotMatchFeature =
        -159,  // "All requested updates did not match feature version"
    kStatusAllRequestedUpdatesAreAlreadyTracked =
        -160,  // "All requested updates are already tracked"
    kStatusAllRequestedUpdatesAreIgnoredSinceHigher =
        -161,  // "All requested updates are ignored since higher versions are already tracked"
    kStatusTheObjectIsNotSigned = -162,  // "The object is not signed"
    kStatusWhitelistTaskContainerCouldNotBeCreated =
        -163,                                    // "Whitelist task container could not be created"
    kStatusCouldNotCreateAValidResponse = -164,  // "Could not create a valid response"
    kStatusAnExpectedGoodPointerWasInvalid = -165,  // "An expected good pointer was invalid"
    kStatusUnsubscribedFromServiceButTheServiceIs =
        -166,  // "Unsubscribed from service, but the service is still running"
    kStatus503ErrorCodeWasReceivedFromThe = -167,  // "503 Error code was received from the server"
    kStatusKernelDriverIsRunningInCompatibilityMode =
        -168,  // "Kernel driver is running in compatibility mode, not all capabilities are enabled"
    kStatusNotEqual = -169,  // "Not Equal"
    kStatusConvertingStringToIPv4AddressFailed =
        -170,  // "Converting string to IPv4 address failed"
    kStatusAttemptedToConvertAnInvalidIPv4String =
        -171,  // "Attempted to convert an invalid IPv4 string (with optional CIDR)"
    kStatusProcessIsTrusted = -172,                  // "Process is trusted"
    kStatusCouldNotCreateAMemoryMapMmap = -173,      // "Could not create a memory map (mmap)"
    kStatusCouldNotMountAFilesystem = -174,          // "Could not mount a filesystem"
    kStatusAnIoctlCallFailed = -175,                 // "An ioctl() call failed"
    kStatusOneOrMoreCallbackFunctionsFailed = -176,  // "One or more callback functions failed"
    kStatusVodazereIsNotYetFullyStarted = -177,      // "Vodazere is not yet fully started"
    kStatusAnInvalidIndexWasSupplied = -178,         // "An invalid index was supplied"
    kStatusInvalidPerformanceCounter = -179,         // "Invalid Performance Counter"
    kStatusBlacklistNotFound = -180,                 // "Blacklist not found"
    kStatusTestFailed = -181,                        // "Test failed"
    kStatusFailedToGetRegistryValue = -182,          // "Failed to get registry value"
    kStatusFailedToGetRegistryValueSize = -183,      // "Failed to get registry value size"
    kStatusFailedToGetRegistryKeyType = -184,        // "Failed to get registry key type"
    kStatusRegistryKeyQueryFailed = -185,            // "Registry key query failed"
    kStatusFailureCompressingPayload = -186,         // "Failure compressing payload"
    kStatusFailedToEncrypt = -187,                   // "Failed to encrypt"
    kStatusSQLiteDatabaseCallReturnedSQLITEERROR =
        -188,  // "SQLite database call returned SQLITE_ERROR"
    kStatusSQLiteDatabaseCallReturnedSQLITEMISUSE =
        -189,                            // "SQLite database call returned SQLITE_MISUSE"
    kStatusSQLiteDatabaseIsBusy = -190,  // "SQLite database is busy"
    kStatusTransactionalRetryAttemptFailedForSQliteQuery =
        -191,  // "Transactional retry attempt failed for SQlite query"
    kStatusRuleResponseActionsIndicatedButArrayIs =
        -192,  // "Rule response actions indicated, but array is empty"
    kStatusInvalidRuleResponseActionTypeSpecified =
        -193,  // "Invalid rule response action type specified"
    kStatusVodazereHasExceededItsSpecifiedReprovisionCount =
        -194,                             // "Vodazere has exceeded its specified reprovision count"
    kStatusThereWasANameMismatch = -195,  // "There was a name mismatch"
    kStatusAutoUpdateFailed = -196,       // "Auto update failed"
    kStatusNotConnected = -197,           // "Not connected"
    kStatusAlertIsWhitelisted = -198,     // "Alert is whitelisted"
    kStatusRequestedProcessWasNotFound = -199,       // "Requested process was not found"
    kStatusFailedToCollectSignerInformation = -200,  // "Failed to collect signer information"
    kStatusEventLogDecryptionFailedExistingEventLogs =
        -201,  // "Event log decryption failed, existing event logs will be erased"
    kStatusInvalidHandle = -202,  // "Invalid handle"
    kStatusWindowsSecurityCenterServiceIsNotRunning =
        -203,  // "Windows Security Center service is not running"
    kStatusRequestedFeatureIsNotConfigured = -204,  // "Requested feature is not configured"
    kStatusTheMessageIsIgnored = -205,              // "The message is ignored"
    kStatusVodazereNotRestarting = -206,            // "Vodazere not restarting"
    kStatusAStatCallFailedForAFile = -207,          // "A stat call failed for a file"
    kStatusAChflagsCallFailed = -208,               // "A chflags call failed"
    kStatusRestartIsRequired = -209,                // "Restart is required"
    kStatusPolicyFailedAndRollbackAttemptFailed =
        -210,  // "Policy Failed, and rollback attempt failed"
    kStatusPolicyFailedButRollbackWasSuccessful =
        -211,                                       // "Policy Failed, but rollback was successful"
    kStatusThereIsNoPolicyCurrentlyApplied = -212,  // "There is no policy currently applied"
    kStatusInstallationUnableToRemoveExistingFileWith =
        -213,  // "Installation unable to remove existing file with conflicting name"
    kStatusInstallationUnableToCreateRequiredDirectoriesTo =
        -214,  // "Installation unable to create required directories to continue"
    kStatusInstallationUnableToLocateTheProvidedFile =
        -215,  // "Installation unable to locate the provided file archive"
    kStatusInstallationFileArchiveIsEitherMissingOr =
        -216,  // "Installation file archive is either missing or has duplicates of required files"
    kStatusInitialPolicyApplicationFailed = -217,  // "Initial Policy Application Failed"
    kStatusProvidedPublicKeyWasInvalid = -218,     // "Provided public key was invalid"
    kStatusSignatureCouldNotBeVerified = -219,     // "Signature could not be verified"
    kStatusRequiredConditionNotMet = -220,         // "Required condition not met"
    kStatusUnknownExceptionOccurred = -221,        // "Unknown exception occurred"
    kStatusUnrecoverableLuaFailure = -222,         // "Unrecoverable Lua failure"
    kStatusDriverDependencyFailureEnsureTheBFEBase =
        -223,  // "Driver dependency failure; ensure the BFE/Base Filtering Engine service is
               // running"
    kStatusDocumentStoreDoesNotExistOrIs = -224,  // "Document store does not exist or is not in a
                                                  // valid state, documents are not being saved"
    kStatusAnInvalidOrCorruptedDocumentWasFound =
        -225,  // "An invalid or corrupted document was found in the store"
    kStatusThereAreNoValidDocumentStoresTo =
        -226,  // "There are no valid document stores to be searched"
    kStatusDocumentLogDecryptionFailedExistingDocumentLogs =
        -227,  // "Document log decryption failed, existing document logs will be erased"
    kStatusTheSystemDoesNotHaveIPv6Enabled = -228,   // "The system does not have IPv6 enabled"
    kStatusFailedToInstallEndpointArtifacts = -229,  // "Failed to install endpoint artifacts"
    kStatusObjectIsNotInitialized = -230,            // "Object is not initialized"
    kStatusHelperProcessUsedByUpgradeExitedWith =
        -231,                     // "Helper process used by upgrade exited with non-zero exit code"
    kStatusInvalidUrl = -232,     // "Invalid url"
    kStatusFailedToWrite = -233,  // "Failed to write"
    kStatusContextIsClosed = -234,                   // "Context is closed"
    kStatusAgentIsNotRunningAsRoot = -235,           // "Agent is not running as root"
    kStatusFailedToParseTYQSource = -236,            // "Failed to parse TYQ source"
    kStatusFeatureIsDisabled = -237,                 // "Feature is disabled"
    kStatusTooManyPopupsAreAlreadyDisplayed = -238,  // "Too many popups are already displayed"
    kStatusPopupWasNotDisplayed = -239,              // "Popup was not displayed"
    kStatusStreamDataNotPresent = -240,              // "Stream data not present"
    kStatusRequestedInformationIsNotAvailableInThe =
        -241,  // "Requested information is not available in the message"
    kStatusSemanticErrorInTYQSource = -242,  // "Semantic error in TYQ source"
    kStatusShuttingDown = -243,              // "Shutting Down"
    kStatusTooManyRequests = -244,           // "Too many requests"
    kStatusServiceCommsCallbackRegistrationFailed =
        -245,                       // "ServiceComms callback registration failed"
    kStatusNotRunningAsPPL = -246,  // "Not running as PPL"
    kStatusCannotUpgradeFromProtectedToUnprotected =
        -247,                                     // "Cannot upgrade from protected to unprotected"
    kStatusWSCServiceIsNotRunning = -248,         // "WSC service is not running"
    kStatusFailedToRegister = -249,               // "Failed to register"
    kStatusErrorWithTYQRegex = -250,              // "Error with TYQ regex"
    kStatusFileAllowedAfterCloudLookup = -251,    // "File allowed after cloud lookup"
    kStatusNotAnELFFile = -252,                   // "Not an ELF file"
    kStatusCertificateVerificationFailed = -253,  // "Certificate verification failed"
    kStatusTYQCompilationFailed = -254,           // "TYQ compilation failed"
    kStatusSQLiteDatabaseCallReturnedSQLITENOTADBCorrupted =
        -255,  // "SQLite database call returned SQLITE_NOTADB / corrupted database"
    kStatusFailedToCreateQuarantineDirectory = -256,  // "Failed to create quarantine directory"
    kStatusErrorLocatingResource = -257,              // "Error locating resource"
    kStatusErrorLockingResource = -258,               // "Error locking resource"
    kStatusProcessDoesNotHaveATrustLevelSid = -259,   // "Process does not have a TrustLevelSid"
    kStatusAResourceIsUnexpectedlyProtected = -260,   // "A resource is unexpectedly protected"
    kStatusErrorCreatingMarkerSID = -261,             // "Error creating marker SID"
    kStatusMarkerSIDNotFound = -262,                  // "Marker SID not found"
    kStatusUnmarkedProcessTrustLabelExists = -263,    // "Unmarked ProcessTrustLabel exists"
    kStatusAlreadyReported = -264,                    // "Already reported"
    kStatusReportingLimitExceeded = -265,             // "Reporting limit exceeded"
    kStatusInvalidRuleFormatString = -266,            // "Invalid rule format string"
    kStatusInvalidRuleResponseAction = -267,          // "Invalid rule response action"
    kStatusProcessWasAlreadyKilled = -268,            // "Process was already killed"
    kStatusOpenSSLLibraryCallFailed = -269,           // "OpenSSL library call failed"
    kStatusTooManyDevices = -270,                     // "Too many devices"
    kStatusNoNameMapping = -271,                      // "No Name Mapping"
    kStatusInvalidCommsClient = -272,                 // "Invalid comms client"
    kStatusUnableToConnectToOutputServer = -273,      // "Unable to connect to output server"
    kStatusErrorOccurredDuringYamlParsing = -274,     // "Error occurred during yaml parsing"
    kStatusErrorOccurredDuringYamlEmitting = -275,    // "Error occurred during yaml emitting"
    kStatusFilePathPointsToDirectory = -276,          // "File path points to directory"
    kStatusProcessingFailed = -277,                   // "Processing failed"
    kStatusTransactionExpired = -278,                 // "Transaction expired"
    kStatusCannotTerminateProcess = -279,             // "Cannot terminate process"
    kStatusProcessingTimedOut = -280,                 // "Processing timed out"
    kStatusProcessingWasInterrupted = -281,           // "Processing was interrupted"
    kStatusNoMoreDataAvailable = -282,                // "No more data available"
    kStatusInvalidUninstallTokenHash = -283,          // "Invalid uninstall token hash"
    kStatusInvalidUninstallToken284 = -284,           // "Invalid uninstall token"
    kStatusCURLError = -285,                          // "cURL error"
    kStatusOneOrMoreKafkaBrokersAreUnavailable =
        -286,                                        // "One or more kafka brokers are unavailable"
    kStatusAllKafkaBrokersAreUnavailable = -287,     // "All kafka brokers are unavailable"
    kStatusKafkaMessageDeliveryFailed = -288,        // "Kafka message delivery failed"
    kStatusKafkaEncounteredAnUnknownError = -289,    // "Kafka encountered an unknown error"
    kStatusFailureToTruncateFile = -290,             // "Failure to truncate file"
    kStatusFailureToFlushFile = -291,                // "Failure to flush file"
    kStatusProvidedPrivateKeyWasInvalid = -292,      // "Provided private key was invalid"
    kStatusInvalidResponseBody = -293,               // "Invalid response body"
    kStatusHealthStatusError = -294,                 // "Health status error"
    kStatusRequestedResourceIsAlreadyLocked = -295,  // "Requested resource is already locked"
    kStatusRequestedResourceIsNotLocked = -296,      // "Requested resource is not locked"
    kStatusInvalidOrUnsupportedProxyURL = -297,      // "Invalid or unsupported proxy URL"
    kStatusSOCKS5HandshakeFailed = -298,             // "SOCKS5 handshake failed"
    kStatusReceiveFailure = -299,                    // "Receive failure"
    kStatusUnsupportedOrInvalidPEMFormat = -300,     // "Unsupported or invalid PEM format"
    kStatusInvalidOrMalformedCACertificate = -301,   // "Invalid or malformed CA certificate"
    kStatusInvalidOrMalformedClientCertificate = -302,  // "Invalid or malformed client certificate"
    kStatusInvalidOrMalformedClientKey = -303,          // "Invalid or malformed client key"
    kStatusSOCKS5AuthenticationFailed = -304,           // "SOCKS5 authentication failed"
    kStatusInvalidTLSValidationMode = -305,             // "Invalid TLS validation mode"
    kStatusInvalidProtocol = -306,                      // "Invalid protocol"
    kStatusNoValidHostsProvided = -307,                 // "No valid hosts provided"
    kStatusUnknownKafkaSaslType = -308,                 // "Unknown Kafka sasl type"
    kStatusInvalidKafkaCompressionValue = -309,         // "Invalid kafka compression value"
    kStatusInvalidKafkaPartitionValue = -310,           // "Invalid kafka partition value"
    kStatusInvalidKafkaHeaderKey = -311,                // "Invalid kafka header key"
    kStatusInvalidKafkaHeaderValue = -312,              // "Invalid kafka header value"
    kStatusInvalidKafkaTopic = -313,                    // "Invalid kafka topic"
    kStatusInvalidPlimsetsFormatString = -314,          // "Invalid plimsets format string"
    kStatusOpenSSLLibrarySystemCallFailed = -315,       // "OpenSSL library system call failed"
    kStatusReadOnly = -316,                             // "Read only"
    kStatusOpenSSLFailedToSetTLSProtocolVersions =
        -317,                                     // "OpenSSL failed to set TLS protocol versions"
    kStatusOpenSSLFailedToSetCurves = -318,       // "OpenSSL failed to set curves"
    kStatusOpenSSLFailedToSetCiphers = -319,      // "OpenSSL failed to set ciphers"
    kStatusInvalidTLSProtocolVersion = -320,      // "Invalid TLS protocol version"
    kStatusInvalidTLSCipher = -321,               // "Invalid TLS cipher"
    kStatusInvalidTLSCurve = -322,                // "Invalid TLS curve"
    kStatusNotEnoughDiskSpace = -323,             // "Not enough disk space"
    kStatusForceCanceled = -324,                  // "Force canceled"
    kStatusCanceling = -325,                      // "Canceling"
    kStatusLoadSignatureStaticCodeFailed = -326,  // "Load signature static code failed"
    kStatusLoadSignatureSecRequirementFailed = -327,  // "Load signature sec requirement failed"
    kStatusLoadSignatureGetSignerFailed = -328,       // "Load signature get signer failed"
    kStatusLoadSignatureCopySignerInfoFailed = -329,  // "Load signature copy signer info failed"
    kStatusLoadSignatureReadTeamIdentifierFailed =
        -330,  // "Load signature read team identifier failed"
    kStatusLoadSignatureReadSignerIdentifierFailed =
        -331,                                // "Load signature read signer identifier failed"
    kStatusDiskArbitrationFailure = -332,    // "Disk Arbitration failure"
    kStatusIncompleteResult = -333,          // "Incomplete result"
    kStatusFileDataIsOnlyInTheCloud = -339,  // "File data is only in the cloud"
    kStatusWarning = -10000,                 // "Warning"
    kStatusPartialEventingFailure = -10001,  // "Partial eventing failure"
    kStatusWarningNotFound = -10002,         // "Warning not found"
    kStatusProcessStillActiveAfterTermination = -10003,  // "Process still active after termination"

    // Short names for the statuses that most code returns.
    kStatusInvalidState = -4,
    kStatusExternalFailure = -5,
};

// The English message of a status; never null, static lifetime. Values
// without a message (positive ones included) read "Unknown error".
const char* NimboStatusToString(NimboStatus status);
inline const char* NimboStatusToString(int32_t status) {
  return NimboStatusToString(static_cast<NimboStatus>(status));
}

// A caller that classifies a status treats every value below -9999 as a
// warning and every other non-zero value as a failure.
inline constexpr bool NimboIsSuccess(int32_t status) { return status == 0; }
inline constexpr bool NimboIsWarning(int32_t status) { return status < -9999; }
inline constexpr bool NimboIsFailure(int32_t status) { return status != 0 && status >= -9999; }

// The failure exit of an operation: traces "unit:line Cleanup status
// (<message>)" at the trace level, under the caller's unit and line, and
// gives the status back, so that a caller writes
//   if (size > kLimit) return TK_FAIL(kStatusTooBig);
// TK_FAIL traces under the source file's name (as TK_LOG does), TK_UNIT_FAIL
// under the unit name a facility reports under (as TK_UNIT_LOG does).
// Thread-safe as the logging call is.
NimboStatus NimboTraceFailure(NimboStatus status, const char* unit, unsigned line);

#define TK_FAIL(status) ::NimboTraceFailure((status), __FILE_NAME__, __LINE__)
#define TK_UNIT_FAIL(unit, status) ::NimboTraceFailure((status), (unit), __LINE__)

// Propagation: evaluates `expr` once and, unless it gives kStatusSuccess (a
// warning is passed on too), returns that status from the calling function
// through TK_FAIL (TK_UNIT_FAIL).
#define TK_RETURN_IF_ERROR(expr)                                  \
  do {                                                            \
    const NimboStatus tk_status_ = (expr);                        \
    if (tk_status_ != kStatusSuccess) return TK_FAIL(tk_status_); \
  } while (0)
#define TK_UNIT_RETURN_IF_ERROR(unit, expr)                                  \
  do {                                                                       \
    const NimboStatus tk_status_ = (expr);                                   \
    if (tk_status_ != kStatusSuccess) return TK_UNIT_FAIL(unit, tk_status_); \
  } while (0)
