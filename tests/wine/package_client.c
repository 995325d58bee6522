/* An application linked against the installed package in place of the
 * system libraries, as docs/USING.md describes.  Built at test time twice:
 * with mingw-w64 and the SDK headers against lib/libvxCfgMgr.a, and
 * freestanding with clang and lld-link against lib/vxCfgMgr.lib (no SDK or
 * runtime there, so it declares what it calls).  It makes calls whose
 * answers without a registration are fixed, and exits 0 when each answer
 * is the library's. */
#ifdef VX_FREESTANDING
typedef unsigned long DWORD;
typedef int BOOL;
typedef void* HANDLE;
typedef DWORD DEVINST;
typedef DWORD CONFIGRET;
typedef struct {
    DWORD cbSize;
    unsigned char ClassGuid[16];
    DEVINST DevInst;
    DWORD Reserved;
} SP_DEVINFO_DATA;
typedef struct {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
} DEV_BROADCAST_HDR;
#define WINAPI __stdcall
#define IMPORT __declspec(dllimport)
#define DIGCF_PRESENT 2
#define CR_NO_SUCH_DEVNODE 13
IMPORT HANDLE WINAPI SetupDiGetClassDevsA(const void*, const char*, HANDLE, DWORD);
IMPORT BOOL WINAPI SetupDiEnumDeviceInfo(HANDLE, DWORD, SP_DEVINFO_DATA*);
IMPORT BOOL WINAPI SetupDiDestroyDeviceInfoList(HANDLE);
IMPORT CONFIGRET WINAPI CM_Get_Parent(DEVINST*, DEVINST, DWORD);
IMPORT HANDLE WINAPI RegisterDeviceNotificationA(HANDLE, void*, DWORD);
IMPORT BOOL WINAPI UnregisterDeviceNotification(HANDLE);
IMPORT void WINAPI ExitProcess(unsigned);
#else
#include <windows.h>
#include <setupapi.h>
#include <cfgmgr32.h>
#include <dbt.h>
#include <stdio.h>
#define IMPORT __declspec(dllimport)
#endif

/* The one export that no SDK header declares. */
IMPORT DWORD WINAPI FD_DllGetVersion(DWORD* version);

/* 0 when every answer is the library's; else the number of the first check
 * that failed. */
static int Check(void) {
    /* Filled field by field: a freestanding build has no memset to call. */
    DWORD version[4];
    version[0] = version[1] = version[2] = version[3] = 0;
    if (FD_DllGetVersion(version) != 0 || version[0] != 2 || version[1] != 2 || version[2] != 4 || version[3] != 97)
        return 1;

    /* A filter of another device type registers nothing. */
    DEV_BROADCAST_HDR filter;
    filter.dbch_size = sizeof filter;
    filter.dbch_devicetype = 0;
    filter.dbch_reserved = 0;
    if (RegisterDeviceNotificationA(0, &filter, 0) != 0) return 2;
    if (!UnregisterDeviceNotification(0)) return 3;

    /* Without a registration the tree is empty: an empty set, no node. */
    HANDLE set = SetupDiGetClassDevsA(0, 0, 0, DIGCF_PRESENT);
    if (set == 0 || set == (HANDLE)-1) return 4;
    SP_DEVINFO_DATA member;
    member.cbSize = sizeof member;
    if (SetupDiEnumDeviceInfo(set, 0, &member)) return 5;
    if (!SetupDiDestroyDeviceInfoList(set)) return 6;
    DEVINST parent = 1;
    if (CM_Get_Parent(&parent, 0, 0) != CR_NO_SUCH_DEVNODE || parent != 0) return 7;
    return 0;
}

#ifdef VX_FREESTANDING
void WINAPI Start(void) { ExitProcess((unsigned)Check()); }
#else
int main(void) {
    const int failed = Check();
    if (failed != 0) printf("check %d failed\n", failed);
    return failed;
}
#endif
