/* The second toolchain's layout: exports by attribute, imports through the
   toolchain's own import libraries. */
#include <windows.h>

__declspec(dllexport) DWORD MingwTick(void) { return GetTickCount(); }
__declspec(dllexport) int MingwBeep(int x) { return MessageBeep(x) ? 1 : 0; }
