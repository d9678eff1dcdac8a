// The fingerprints of an image: the decoded Rich header, the import hash,
// the names of imports by ordinal, and the hashes of the .NET metadata
// streams and of the ".reloc" section of a .NET image.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

#include "core/logging/logging.h"
#include "fileinfo/pe/image_view.h"
#include "fileinfo/pe/pe_info.h"
#include "platform/generic_utils.h"
#include "platform/hashing/hash.h"
#include "platform/hashing/platform_hash.h"

// A malformed image is the content of a file of the host (any program may
// write one), not a fault of this program: what its analysis finds wrong is
// logged at debug level, so a host full of broken images does not fill the
// log with errors.
namespace {

// One line of a table that turns an import by ordinal into a name. The tables are searched by
// halving, so their rows must rise by ordinal without repeats; a row out of place could make
// itself or its neighbours impossible to find.
struct OrdinalRow {
  uint16_t ordinal;
  const char* name;
};

// The names the socket and automation libraries give their ordinals, in
// ascending ordinal order.
constexpr OrdinalRow kSocketOrdinals[] = {
    {1, "accept"},
    {2, "bind"},
    {3, "closesocket"},
    {4, "connect"},
    {5, "getpeername"},
    {6, "getsockname"},
    {7, "getsockopt"},
    {8, "htonl"},
    {9, "htons"},
    {10, "ioctlsocket"},
    {11, "inet_addr"},
    {12, "inet_ntoa"},
    {13, "listen"},
    {14, "ntohl"},
    {15, "ntohs"},
    {16, "recv"},
    {17, "recvfrom"},
    {18, "select"},
    {19, "send"},
    {20, "sendto"},
    {21, "setsockopt"},
    {22, "shutdown"},
    {23, "socket"},
    {24, "GetAddrInfoW"},
    {25, "GetNameInfoW"},
    {26, "WSApSetPostRoutine"},
    {27, "FreeAddrInfoW"},
    {28, "WPUCompleteOverlappedRequest"},
    {29, "WSAAccept"},
    {30, "WSAAddressToStringA"},
    {31, "WSAAddressToStringW"},
    {32, "WSACloseEvent"},
    {33, "WSAConnect"},
    {34, "WSACreateEvent"},
    {35, "WSADuplicateSocketA"},
    {36, "WSADuplicateSocketW"},
    {37, "WSAEnumNameSpaceProvidersA"},
    {38, "WSAEnumNameSpaceProvidersW"},
    {39, "WSAEnumNetworkEvents"},
    {40, "WSAEnumProtocolsA"},
    {41, "WSAEnumProtocolsW"},
    {42, "WSAEventSelect"},
    {43, "WSAGetOverlappedResult"},
    {44, "WSAGetQOSByName"},
    {45, "WSAGetServiceClassInfoA"},
    {46, "WSAGetServiceClassInfoW"},
    {47, "WSAGetServiceClassNameByClassIdA"},
    {48, "WSAGetServiceClassNameByClassIdW"},
    {49, "WSAHtonl"},
    {50, "WSAHtons"},
    {51, "gethostbyaddr"},
    {52, "gethostbyname"},
    {53, "getprotobyname"},
    {54, "getprotobynumber"},
    {55, "getservbyname"},
    {56, "getservbyport"},
    {57, "gethostname"},
    {58, "WSAInstallServiceClassA"},
    {59, "WSAInstallServiceClassW"},
    {60, "WSAIoctl"},
    {61, "WSAJoinLeaf"},
    {62, "WSALookupServiceBeginA"},
    {63, "WSALookupServiceBeginW"},
    {64, "WSALookupServiceEnd"},
    {65, "WSALookupServiceNextA"},
    {66, "WSALookupServiceNextW"},
    {67, "WSANSPIoctl"},
    {68, "WSANtohl"},
    {69, "WSANtohs"},
    {70, "WSAProviderConfigChange"},
    {71, "WSARecv"},
    {72, "WSARecvDisconnect"},
    {73, "WSARecvFrom"},
    {74, "WSARemoveServiceClass"},
    {75, "WSAResetEvent"},
    {76, "WSASend"},
    {77, "WSASendDisconnect"},
    {78, "WSASendTo"},
    {79, "WSASetEvent"},
    {80, "WSASetServiceA"},
    {81, "WSASetServiceW"},
    {82, "WSASocketA"},
    {83, "WSASocketW"},
    {84, "WSAStringToAddressA"},
    {85, "WSAStringToAddressW"},
    {86, "WSAWaitForMultipleEvents"},
    {87, "WSCDeinstallProvider"},
    {88, "WSCEnableNSProvider"},
    {89, "WSCEnumProtocols"},
    {90, "WSCGetProviderPath"},
    {91, "WSCInstallNameSpace"},
    {92, "WSCInstallProvider"},
    {93, "WSCUnInstallNameSpace"},
    {94, "WSCUpdateProvider"},
    {95, "WSCWriteNameSpaceOrder"},
    {96, "WSCWriteProviderOrder"},
    {97, "freeaddrinfo"},
    {98, "getaddrinfo"},
    {99, "getnameinfo"},
    {101, "WSAAsyncSelect"},
    {102, "WSAAsyncGetHostByAddr"},
    {103, "WSAAsyncGetHostByName"},
    {104, "WSAAsyncGetProtoByNumber"},
    {105, "WSAAsyncGetProtoByName"},
    {106, "WSAAsyncGetServByPort"},
    {107, "WSAAsyncGetServByName"},
    {108, "WSACancelAsyncRequest"},
    {109, "WSASetBlockingHook"},
    {110, "WSAUnhookBlockingHook"},
    {111, "WSAGetLastError"},
    {112, "WSASetLastError"},
    {113, "WSACancelBlockingCall"},
    {114, "WSAIsBlocking"},
    {115, "WSAStartup"},
    {116, "WSACleanup"},
    {151, "__WSAFDIsSet"},
    {500, "WEP"},
};

// The ordinals have gaps, such as 1, 302 and 350 to 359. An ordinal in a gap is not an error: the
// lookup finds the next larger row, sees that it differs and falls back to the "ord" form, so 302
// becomes "ord302". New rows must go in at their sorted place, not at the end.
constexpr OrdinalRow kAutomationOrdinals[] = {
    {2, "SysAllocString"},
    {3, "SysReAllocString"},
    {4, "SysAllocStringLen"},
    {5, "SysReAllocStringLen"},
    {6, "SysFreeString"},
    {7, "SysStringLen"},
    {8, "VariantInit"},
    {9, "VariantClear"},
    {10, "VariantCopy"},
    {11, "VariantCopyInd"},
    {12, "VariantChangeType"},
    {13, "VariantTimeToDosDateTime"},
    {14, "DosDateTimeToVariantTime"},
    {15, "SafeArrayCreate"},
    {16, "SafeArrayDestroy"},
    {17, "SafeArrayGetDim"},
    {18, "SafeArrayGetElemsize"},
    {19, "SafeArrayGetUBound"},
    {20, "SafeArrayGetLBound"},
    {21, "SafeArrayLock"},
    {22, "SafeArrayUnlock"},
    {23, "SafeArrayAccessData"},
    {24, "SafeArrayUnaccessData"},
    {25, "SafeArrayGetElement"},
    {26, "SafeArrayPutElement"},
    {27, "SafeArrayCopy"},
    {28, "DispGetParam"},
    {29, "DispGetIDsOfNames"},
    {30, "DispInvoke"},
    {31, "CreateDispTypeInfo"},
    {32, "CreateStdDispatch"},
    {33, "RegisterActiveObject"},
    {34, "RevokeActiveObject"},
    {35, "GetActiveObject"},
    {36, "SafeArrayAllocDescriptor"},
    {37, "SafeArrayAllocData"},
    {38, "SafeArrayDestroyDescriptor"},
    {39, "SafeArrayDestroyData"},
    {40, "SafeArrayRedim"},
    {41, "SafeArrayAllocDescriptorEx"},
    {42, "SafeArrayCreateEx"},
    {43, "SafeArrayCreateVectorEx"},
    {44, "SafeArraySetRecordInfo"},
    {45, "SafeArrayGetRecordInfo"},
    {46, "VarParseNumFromStr"},
    {47, "VarNumFromParseNum"},
    {48, "VarI2FromUI1"},
    {49, "VarI2FromI4"},
    {50, "VarI2FromR4"},
    {51, "VarI2FromR8"},
    {52, "VarI2FromCy"},
    {53, "VarI2FromDate"},
    {54, "VarI2FromStr"},
    {55, "VarI2FromDisp"},
    {56, "VarI2FromBool"},
    {57, "SafeArraySetIID"},
    {58, "VarI4FromUI1"},
    {59, "VarI4FromI2"},
    {60, "VarI4FromR4"},
    {61, "VarI4FromR8"},
    {62, "VarI4FromCy"},
    {63, "VarI4FromDate"},
    {64, "VarI4FromStr"},
    {65, "VarI4FromDisp"},
    {66, "VarI4FromBool"},
    {67, "SafeArrayGetIID"},
    {68, "VarR4FromUI1"},
    {69, "VarR4FromI2"},
    {70, "VarR4FromI4"},
    {71, "VarR4FromR8"},
    {72, "VarR4FromCy"},
    {73, "VarR4FromDate"},
    {74, "VarR4FromStr"},
    {75, "VarR4FromDisp"},
    {76, "VarR4FromBool"},
    {77, "SafeArrayGetVartype"},
    {78, "VarR8FromUI1"},
    {79, "VarR8FromI2"},
    {80, "VarR8FromI4"},
    {81, "VarR8FromR4"},
    {82, "VarR8FromCy"},
    {83, "VarR8FromDate"},
    {84, "VarR8FromStr"},
    {85, "VarR8FromDisp"},
    {86, "VarR8FromBool"},
    {87, "VarFormat"},
    {88, "VarDateFromUI1"},
    {89, "VarDateFromI2"},
    {90, "VarDateFromI4"},
    {91, "VarDateFromR4"},
    {92, "VarDateFromR8"},
    {93, "VarDateFromCy"},
    {94, "VarDateFromStr"},
    {95, "VarDateFromDisp"},
    {96, "VarDateFromBool"},
    {97, "VarFormatDateTime"},
    {98, "VarCyFromUI1"},
    {99, "VarCyFromI2"},
    {100, "VarCyFromI4"},
    {101, "VarCyFromR4"},
    {102, "VarCyFromR8"},
    {103, "VarCyFromDate"},
    {104, "VarCyFromStr"},
    {105, "VarCyFromDisp"},
    {106, "VarCyFromBool"},
    {107, "VarFormatNumber"},
    {108, "VarBstrFromUI1"},
    {109, "VarBstrFromI2"},
    {110, "VarBstrFromI4"},
    {111, "VarBstrFromR4"},
    {112, "VarBstrFromR8"},
    {113, "VarBstrFromCy"},
    {114, "VarBstrFromDate"},
    {115, "VarBstrFromDisp"},
    {116, "VarBstrFromBool"},
    {117, "VarFormatPercent"},
    {118, "VarBoolFromUI1"},
    {119, "VarBoolFromI2"},
    {120, "VarBoolFromI4"},
    {121, "VarBoolFromR4"},
    {122, "VarBoolFromR8"},
    {123, "VarBoolFromDate"},
    {124, "VarBoolFromCy"},
    {125, "VarBoolFromStr"},
    {126, "VarBoolFromDisp"},
    {127, "VarFormatCurrency"},
    {128, "VarWeekdayName"},
    {129, "VarMonthName"},
    {130, "VarUI1FromI2"},
    {131, "VarUI1FromI4"},
    {132, "VarUI1FromR4"},
    {133, "VarUI1FromR8"},
    {134, "VarUI1FromCy"},
    {135, "VarUI1FromDate"},
    {136, "VarUI1FromStr"},
    {137, "VarUI1FromDisp"},
    {138, "VarUI1FromBool"},
    {139, "VarFormatFromTokens"},
    {140, "VarTokenizeFormatString"},
    {141, "VarAdd"},
    {142, "VarAnd"},
    {143, "VarDiv"},
    {144, "DllCanUnloadNow"},
    {145, "DllGetClassObject"},
    {146, "DispCallFunc"},
    {147, "VariantChangeTypeEx"},
    {148, "SafeArrayPtrOfIndex"},
    {149, "SysStringByteLen"},
    {150, "SysAllocStringByteLen"},
    {151, "DllRegisterServer"},
    {152, "VarEqv"},
    {153, "VarIdiv"},
    {154, "VarImp"},
    {155, "VarMod"},
    {156, "VarMul"},
    {157, "VarOr"},
    {158, "VarPow"},
    {159, "VarSub"},
    {160, "CreateTypeLib"},
    {161, "LoadTypeLib"},
    {162, "LoadRegTypeLib"},
    {163, "RegisterTypeLib"},
    {164, "QueryPathOfRegTypeLib"},
    {165, "LHashValOfNameSys"},
    {166, "LHashValOfNameSysA"},
    {167, "VarXor"},
    {168, "VarAbs"},
    {169, "VarFix"},
    {170, "OaBuildVersion"},
    {171, "ClearCustData"},
    {172, "VarInt"},
    {173, "VarNeg"},
    {174, "VarNot"},
    {175, "VarRound"},
    {176, "VarCmp"},
    {177, "VarDecAdd"},
    {178, "VarDecDiv"},
    {179, "VarDecMul"},
    {180, "CreateTypeLib2"},
    {181, "VarDecSub"},
    {182, "VarDecAbs"},
    {183, "LoadTypeLibEx"},
    {184, "SystemTimeToVariantTime"},
    {185, "VariantTimeToSystemTime"},
    {186, "UnRegisterTypeLib"},
    {187, "VarDecFix"},
    {188, "VarDecInt"},
    {189, "VarDecNeg"},
    {190, "VarDecFromUI1"},
    {191, "VarDecFromI2"},
    {192, "VarDecFromI4"},
    {193, "VarDecFromR4"},
    {194, "VarDecFromR8"},
    {195, "VarDecFromDate"},
    {196, "VarDecFromCy"},
    {197, "VarDecFromStr"},
    {198, "VarDecFromDisp"},
    {199, "VarDecFromBool"},
    {200, "GetErrorInfo"},
    {201, "SetErrorInfo"},
    {202, "CreateErrorInfo"},
    {203, "VarDecRound"},
    {204, "VarDecCmp"},
    {205, "VarI2FromI1"},
    {206, "VarI2FromUI2"},
    {207, "VarI2FromUI4"},
    {208, "VarI2FromDec"},
    {209, "VarI4FromI1"},
    {210, "VarI4FromUI2"},
    {211, "VarI4FromUI4"},
    {212, "VarI4FromDec"},
    {213, "VarR4FromI1"},
    {214, "VarR4FromUI2"},
    {215, "VarR4FromUI4"},
    {216, "VarR4FromDec"},
    {217, "VarR8FromI1"},
    {218, "VarR8FromUI2"},
    {219, "VarR8FromUI4"},
    {220, "VarR8FromDec"},
    {221, "VarDateFromI1"},
    {222, "VarDateFromUI2"},
    {223, "VarDateFromUI4"},
    {224, "VarDateFromDec"},
    {225, "VarCyFromI1"},
    {226, "VarCyFromUI2"},
    {227, "VarCyFromUI4"},
    {228, "VarCyFromDec"},
    {229, "VarBstrFromI1"},
    {230, "VarBstrFromUI2"},
    {231, "VarBstrFromUI4"},
    {232, "VarBstrFromDec"},
    {233, "VarBoolFromI1"},
    {234, "VarBoolFromUI2"},
    {235, "VarBoolFromUI4"},
    {236, "VarBoolFromDec"},
    {237, "VarUI1FromI1"},
    {238, "VarUI1FromUI2"},
    {239, "VarUI1FromUI4"},
    {240, "VarUI1FromDec"},
    {241, "VarDecFromI1"},
    {242, "VarDecFromUI2"},
    {243, "VarDecFromUI4"},
    {244, "VarI1FromUI1"},
    {245, "VarI1FromI2"},
    {246, "VarI1FromI4"},
    {247, "VarI1FromR4"},
    {248, "VarI1FromR8"},
    {249, "VarI1FromDate"},
    {250, "VarI1FromCy"},
    {251, "VarI1FromStr"},
    {252, "VarI1FromDisp"},
    {253, "VarI1FromBool"},
    {254, "VarI1FromUI2"},
    {255, "VarI1FromUI4"},
    {256, "VarI1FromDec"},
    {257, "VarUI2FromUI1"},
    {258, "VarUI2FromI2"},
    {259, "VarUI2FromI4"},
    {260, "VarUI2FromR4"},
    {261, "VarUI2FromR8"},
    {262, "VarUI2FromDate"},
    {263, "VarUI2FromCy"},
    {264, "VarUI2FromStr"},
    {265, "VarUI2FromDisp"},
    {266, "VarUI2FromBool"},
    {267, "VarUI2FromI1"},
    {268, "VarUI2FromUI4"},
    {269, "VarUI2FromDec"},
    {270, "VarUI4FromUI1"},
    {271, "VarUI4FromI2"},
    {272, "VarUI4FromI4"},
    {273, "VarUI4FromR4"},
    {274, "VarUI4FromR8"},
    {275, "VarUI4FromDate"},
    {276, "VarUI4FromCy"},
    {277, "VarUI4FromStr"},
    {278, "VarUI4FromDisp"},
    {279, "VarUI4FromBool"},
    {280, "VarUI4FromI1"},
    {281, "VarUI4FromUI2"},
    {282, "VarUI4FromDec"},
    {283, "BSTR_UserSize"},
    {284, "BSTR_UserMarshal"},
    {285, "BSTR_UserUnmarshal"},
    {286, "BSTR_UserFree"},
    {287, "VARIANT_UserSize"},
    {288, "VARIANT_UserMarshal"},
    {289, "VARIANT_UserUnmarshal"},
    {290, "VARIANT_UserFree"},
    {291, "LPSAFEARRAY_UserSize"},
    {292, "LPSAFEARRAY_UserMarshal"},
    {293, "LPSAFEARRAY_UserUnmarshal"},
    {294, "LPSAFEARRAY_UserFree"},
    {295, "LPSAFEARRAY_Size"},
    {296, "LPSAFEARRAY_Marshal"},
    {297, "LPSAFEARRAY_Unmarshal"},
    {298, "VarDecCmpR8"},
    {299, "VarCyAdd"},
    {300, "DllUnregisterServer"},
    {301, "OACreateTypeLib2"},
    {303, "VarCyMul"},
    {304, "VarCyMulI4"},
    {305, "VarCySub"},
    {306, "VarCyAbs"},
    {307, "VarCyFix"},
    {308, "VarCyInt"},
    {309, "VarCyNeg"},
    {310, "VarCyRound"},
    {311, "VarCyCmp"},
    {312, "VarCyCmpR8"},
    {313, "VarBstrCat"},
    {314, "VarBstrCmp"},
    {315, "VarR8Pow"},
    {316, "VarR4CmpR8"},
    {317, "VarR8Round"},
    {318, "VarCat"},
    {319, "VarDateFromUdateEx"},
    {322, "GetRecordInfoFromGuids"},
    {323, "GetRecordInfoFromTypeInfo"},
    {325, "SetVarConversionLocaleSetting"},
    {326, "GetVarConversionLocaleSetting"},
    {327, "SetOaNoCache"},
    {329, "VarCyMulI8"},
    {330, "VarDateFromUdate"},
    {331, "VarUdateFromDate"},
    {332, "GetAltMonthNames"},
    {333, "VarI8FromUI1"},
    {334, "VarI8FromI2"},
    {335, "VarI8FromR4"},
    {336, "VarI8FromR8"},
    {337, "VarI8FromCy"},
    {338, "VarI8FromDate"},
    {339, "VarI8FromStr"},
    {340, "VarI8FromDisp"},
    {341, "VarI8FromBool"},
    {342, "VarI8FromI1"},
    {343, "VarI8FromUI2"},
    {344, "VarI8FromUI4"},
    {345, "VarI8FromDec"},
    {346, "VarI2FromI8"},
    {347, "VarI2FromUI8"},
    {348, "VarI4FromI8"},
    {349, "VarI4FromUI8"},
    {360, "VarR4FromI8"},
    {361, "VarR4FromUI8"},
    {362, "VarR8FromI8"},
    {363, "VarR8FromUI8"},
    {364, "VarDateFromI8"},
    {365, "VarDateFromUI8"},
    {366, "VarCyFromI8"},
    {367, "VarCyFromUI8"},
    {368, "VarBstrFromI8"},
    {369, "VarBstrFromUI8"},
    {370, "VarBoolFromI8"},
    {371, "VarBoolFromUI8"},
    {372, "VarUI1FromI8"},
    {373, "VarUI1FromUI8"},
    {374, "VarDecFromI8"},
    {375, "VarDecFromUI8"},
    {376, "VarI1FromI8"},
    {377, "VarI1FromUI8"},
    {378, "VarUI2FromI8"},
    {379, "VarUI2FromUI8"},
    {401, "OleLoadPictureEx"},
    {402, "OleLoadPictureFileEx"},
    {411, "SafeArrayCreateVector"},
    {412, "SafeArrayCopyData"},
    {413, "VectorFromBstr"},
    {414, "BstrFromVector"},
    {415, "OleIconToCursor"},
    {416, "OleCreatePropertyFrameIndirect"},
    {417, "OleCreatePropertyFrame"},
    {418, "OleLoadPicture"},
    {419, "OleCreatePictureIndirect"},
    {420, "OleCreateFontIndirect"},
    {421, "OleTranslateColor"},
    {422, "OleLoadPictureFile"},
    {423, "OleSavePictureFile"},
    {424, "OleLoadPicturePath"},
    {425, "VarUI4FromI8"},
    {426, "VarUI4FromUI8"},
    {427, "VarI8FromUI8"},
    {428, "VarUI8FromI8"},
    {429, "VarUI8FromUI1"},
    {430, "VarUI8FromI2"},
    {431, "VarUI8FromR4"},
    {432, "VarUI8FromR8"},
    {433, "VarUI8FromCy"},
    {434, "VarUI8FromDate"},
    {435, "VarUI8FromStr"},
    {436, "VarUI8FromDisp"},
    {437, "VarUI8FromBool"},
    {438, "VarUI8FromI1"},
    {439, "VarUI8FromUI2"},
    {440, "VarUI8FromUI4"},
    {441, "VarUI8FromDec"},
    {442, "RegisterTypeLibForUser"},
    {443, "UnRegisterTypeLibForUser"},
};

// Ties the library names that share one set of ordinals to their table, held as a half-open range
// from begin up to but not including end. The names must be written in lower case with their
// extension, because they are compared exactly with a lower-cased import name.
struct OrdinalGroup {
  std::initializer_list<std::string_view> libraries;
  const OrdinalRow* begin;
  const OrdinalRow* end;
};

// Reads the 32-bit word at a word index, not a byte offset: index 63 covers bytes 252 to 255. The
// copy through memcpy allows a buffer of any alignment. There is no bounds check here, so the
// caller must know that 4 * index + 4 bytes exist.
uint32_t Word(const uint8_t* data, uint64_t index) {
  uint32_t v;
  std::memcpy(&v, data + 4 * index, 4);
  return v;
}

// The first letter is in the lowest byte, so the constant matches the text as a little-endian load
// delivers it. This marker stands unmasked in the file, which is why the search can begin with it
// before any key is known.
constexpr uint32_t kRich = 0x68636952;  // "Rich"
// Unlike the closing marker, this one is stored XORed with the key, so it can be recognised only
// after a candidate key has been read.
constexpr uint32_t kDans = 0x536E6144;  // "DanS"

}  // namespace

// Works from the end of the header to its start: the closing marker gives the key, the key reveals
// the opening marker, and the entries between them are then unmasked into RichEntries. For
// example, with the opening marker at word 32, words 33 to 35 are padding, three pairs fill words
// 36 to 41, the closing marker is word 42 and the key word 43; RichEntryCount ends at 6, since it
// counts values and not pairs.
NimboStatus PeInfoWin32::ParseRichHeader(const uint8_t* buffer, uint64_t size) {
  // Each full analysis reads the header afresh: entries of an earlier
  // analysis of the same object are not kept behind the new ones.
  RichEntryCount = 0;
  // The count is already zero at this point, so a refused buffer also leaves no entries to be
  // read.
  if (buffer == nullptr || size < 384) return TK_FAIL(kStatusInvalidParameter);
  // 384 bytes hold 96 words: the search reads w[i + 1] up to i = 63 and the
  // entries up to w[h + 32] with h below 63.
  int64_t header = -1;
  // Belongs to the candidate last tried. Once the search succeeds it is the key that revealed the
  // opening marker, and everything below depends on it.
  uint32_t key = 0;
  // A closing marker with no opening marker before it does not end the search: header stays
  // negative and the next candidate is tried with its own key. The search covers the first 256
  // bytes.
  for (uint64_t i = 0; i < 64 && header < 0; ++i) {
    if (Word(buffer, i) != kRich) continue;
    key = Word(buffer, i + 1);
    // The index is signed so that a marker found at word 0 starts this loop at -1 and skips it,
    // where an unsigned index would wrap round. Going backwards picks the opening marker nearest
    // to the closing one.
    for (int64_t j = static_cast<int64_t>(i) - 1; j >= 0; --j) {
      // XOR with the key undoes the masking. With the key 0x11111111 the opening marker is stored
      // as 0x427F7055, and XOR with the key gives 0x536E6144 again.
      if ((Word(buffer, static_cast<uint64_t>(j)) ^ key) == kDans) {
        header = j;
        break;
      }
    }
  }
  // No pair of markers was found. An image without this header ends here too, so the status alone
  // does not mean that the file is damaged.
  if (header < 0) return TK_FAIL(kStatusInvalidState);
  const uint64_t h = static_cast<uint64_t>(header);
  // The three words after the opening marker are zero before masking, and zero XOR key is the key
  // itself. They are therefore compared with the key directly, which rules out a chance match of
  // the opening marker.
  if (Word(buffer, h + 1) != key || Word(buffer, h + 2) != key || Word(buffer, h + 3) != key) {
    TK_LOG(kLogDebug, "Rich signature failed for file [%ws]", Path.c_str());
    return TK_FAIL(kStatusInvalidState);
  }
  // The entries begin after the opening marker and its three padding words, hence 4. Steps of two
  // up to 30 allow fourteen pairs, which is 28 values.
  for (uint64_t k = 4; k < 32; k += 2) {
    const uint32_t w = Word(buffer, h + k);
    // The raw word is tested before unmasking because the closing marker is stored in plain form.
    // The word after it must repeat the key; if it does not, the call fails, though the values
    // decoded so far remain in RichEntries.
    if (w == kRich) {
      return Word(buffer, h + k + 1) == key ? kStatusSuccess : TK_FAIL(kStatusInvalidState);
    }
    if (RichEntryCount >= 32) return TK_FAIL(kStatusInvalidState);
    // Both words of a pair go in one after the other, so even indexes hold the first word of a
    // pair and odd indexes the second. A reader has to step by two to see whole entries.
    RichEntries[RichEntryCount++] = w ^ key;
    RichEntries[RichEntryCount++] = Word(buffer, h + k + 1) ^ key;
  }
  // Reached when fourteen pairs were read without meeting the closing marker. The values read up
  // to there are kept and the call counts as a success.
  return kStatusSuccess;
}

// Feeds the entries to MD5 joined by commas, so {"a.dll.x", "b.dll.y"} hashes the text
// "a.dll.x,b.dll.y" without building it in memory. Order and letter case both change the result
// and neither is adjusted here, so the caller must pass the entries in their final form. An empty
// list is not refused; it goes to the finish with no data added.
NimboStatus PeInfoWin32::ComputeImportHash(const std::vector<std::string>& entries,
                                           std::string& hash) {
  const std::shared_ptr<HashContext> md5 = PlatformHash::Create(HashKind::Md5);
  if (!md5) return TK_FAIL(kStatusExternalFailure);
  for (size_t i = 0; i < entries.size(); ++i) {
    // The comma goes before each entry except the first, which leaves none at the end. An empty
    // entry still gets its comma, so its position counts in the hash.
    if (i != 0) TK_RETURN_IF_ERROR(PlatformHash::Update(*md5, ",", 1));
    const std::string& entry = entries[i];
    for (size_t at = 0; at < entry.size();) {
      // The update takes a 32-bit length, so a longer entry is fed in pieces instead of having its
      // length cut off. An entry of 5368709120 bytes goes in as 4294967295 and then 1073741825
      // bytes.
      const size_t chunk = std::min<size_t>(entry.size() - at, UINT32_MAX);
      TK_RETURN_IF_ERROR(
          PlatformHash::Update(*md5, entry.data() + at, static_cast<uint32_t>(chunk)));
      at += chunk;
    }
  }
  // The digest is collected in a local string and moved out only after the last step has
  // succeeded, so the caller's string is unchanged when anything here fails.
  std::string hex;
  TK_RETURN_IF_ERROR(PlatformHash::FinishAsHex(*md5, hex));
  hash = std::move(hex);
  return kStatusSuccess;
}

// Picks a table by library name, searches it by ordinal and otherwise builds a name from the
// number. "WS2_32.dll" with 115 gives "WSAStartup", while the same library with 100 gives "ord100"
// and an unlisted library with 7 gives "ord7". The lack of a known name is thus not a failure, and
// the status is success on each path.
NimboStatus PeInfoWin32::OrdinalImportName(const std::string& dll_name, uint16_t ordinal,
                                           std::string& name) {
  std::string lower;
  lower.reserve(dll_name.size());
  // Import tables spell library names in any mix of cases, so the name is folded before the
  // comparison. The extension has to be present: "ws2_32" alone matches no group.
  for (char c : dll_name) lower.push_back(GenericUtils::ToLowerChar(c));
  // Both socket libraries share one table. The tables must stay sorted for the search below, and a
  // library listed in two groups would take its name from the first group that has the ordinal.
  const OrdinalGroup groups[] = {
      {{"ws2_32.dll", "wsock32.dll"}, std::begin(kSocketOrdinals), std::end(kSocketOrdinals)},
      {{"oleaut32.dll"}, std::begin(kAutomationOrdinals), std::end(kAutomationOrdinals)},
  };
  for (const OrdinalGroup& group : groups) {
    if (std::find(group.libraries.begin(), group.libraries.end(), lower) == group.libraries.end()) {
      continue;
    }
    // Finds the first row whose ordinal is not below the wanted one, which need not be a match. In
    // the socket table 100 lands on the row of 101, and 501 lands on the end.
    const OrdinalRow* row =
        std::lower_bound(group.begin, group.end, ordinal,
                         [](const OrdinalRow& r, uint16_t value) { return r.ordinal < value; });
    // The end has to be tested first, because that position holds no row to read. The second test
    // rejects a landing on a larger ordinal.
    if (row != group.end && row->ordinal == ordinal) {
      name = row->name;
      return kStatusSuccess;
    }
  }
  // Serves unlisted libraries as well as gaps in a listed one. The number is decimal with no
  // padding.
  name = "ord" + std::to_string(ordinal);
  return kStatusSuccess;
}

// Parses the .NET metadata first, then hashes three of its streams and one section into
// StreamHashes and SectionHashes. The section part relies on Sections having been filled before
// the call; with an empty list it adds nothing and still succeeds. A failure in the section part
// does not remove stream hashes already stored.
NimboStatus PeInfoWin32::HashDotNetStreamsAndSections(const uint8_t* buffer, uint64_t size) {
  if (buffer == nullptr) return TK_FAIL(kStatusInvalidParameter);
  // Hashing the streams goes through the parsed state of DotNet, so this has to come first. Its
  // failure is passed on before either list is touched.
  TK_RETURN_IF_ERROR(DotNet.Parse(buffer, size));
  // Results already present are kept, so a second call on the same object does not append
  // duplicates. It also means that a new buffer does not replace them, unlike the Rich entries,
  // which are read again each time.
  if (StreamHashes.empty()) {
    for (const char* stream : {"#~", "#Blob", "#US"}) {
      FileHashes hashes;
      // A stream that cannot be hashed, for instance because the image has none of that name, is
      // left out without failing the call. The list may therefore hold fewer than three items, and
      // readers must go by the name and not the position.
      if (DotNet.HashStream(buffer, size, stream, hashes) == kStatusSuccess) {
        StreamHashes.push_back({stream, std::move(hashes)});
      }
    }
  }
  // The same guard as for the streams, but tested separately: a call that finds stream hashes
  // present can still fill in the section.
  if (SectionHashes.empty()) {
    const PeImage::View view{buffer, size};
    for (const PeSection& s : Sections) {
      if (s.Name != ".reloc") continue;
      // The offset and size come from the image's own headers, so the range must be checked
      // against the buffer before it is read. The second limit protects the cast below: a size of
      // 0x80000000 would become negative as an int32_t.
      if (!view.Fits(s.PointerToRawData, s.SizeOfRawData) || s.SizeOfRawData > INT32_MAX) {
        return TK_FAIL(kStatusInvalidValue);
      }
      FileHashes hashes;
      if (Hash::HashBuffer(buffer + s.PointerToRawData, static_cast<int32_t>(s.SizeOfRawData),
                           &hashes, true, false, true) == kStatusSuccess) {
        // One result is enough, so the loop stops at the first section of this name that could be
        // hashed. If hashing fails, the loop goes on to a later section of the same name.
        SectionHashes.push_back({".reloc", std::move(hashes)});
        break;
      }
    }
  }
  return kStatusSuccess;
}
