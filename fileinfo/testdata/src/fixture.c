/* The fixture library: named, ordinal, NONAME, forwarded and "Zw" exports;
   imports by name from kernel32 and by ordinal from ws2_32 and oleaut32. */
typedef unsigned long DWORD;
__declspec(dllimport) DWORD __stdcall GetTickCount(void);
__declspec(dllimport) void __stdcall Sleep(DWORD);
__declspec(dllimport) int __stdcall closesocket(unsigned long long);
__declspec(dllimport) int __stdcall WSAStartup(unsigned short, void*);
__declspec(dllimport) void* __stdcall SysAllocString(const unsigned short*);
__declspec(dllimport) void __stdcall OaRareCall(void);
int Alpha(int x) { return x + (int)GetTickCount(); }
int Beta(int x) { Sleep(1); return x * 2 + closesocket(3) + WSAStartup(2, 0); }
int Gamma(void) { OaRareCall(); return SysAllocString(0) != 0; }
int ZwQueryFixture(void) { return 7; }
