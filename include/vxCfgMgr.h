/*
 * vxCfgMgr.h: what vxCfgMgr.dll adds to the SDK's own declarations.
 *
 * The Configuration Manager, SetupDi and device-notification functions that
 * the library exports keep the declarations of the SDK headers (setupapi.h,
 * cfgmgr32.h, dbt.h, winuser.h); this header declares the one export that no
 * SDK header has, FD_DllGetVersion, and the library's constants.  C89; the
 * same in C and C++.
 *
 * The library provides the ANSI forms only (SetupDiGetClassDevsA,
 * CM_Get_Device_IDA, RegisterDeviceNotificationA, ...).  With UNICODE
 * defined, the SDK's names without a suffix mean the W forms, which the
 * linker then takes from the system libraries, not from vxCfgMgr.dll: this
 * header stops such a build.  An application that is built with UNICODE and
 * calls every one of these functions by its A name defines
 * VXCFGMGR_ANSI_BY_NAME before it includes this header.
 */
#ifndef VXCFGMGR_H
#define VXCFGMGR_H

#if defined(UNICODE) && !defined(VXCFGMGR_ANSI_BY_NAME)
#error "vxCfgMgr provides only the ANSI (...A) functions, but UNICODE is defined, so SetupDiGetClassDevs, CM_Get_Device_ID and RegisterDeviceNotification name the W forms of the system libraries. Build without UNICODE, or call the A forms by name and define VXCFGMGR_ANSI_BY_NAME (see docs/USING.md)."
#endif

/* DWORD and WINAPI.  Outside Windows (the library's own host build) the
   includer has declared them already. */
#if defined(_WIN32)
#include <windows.h>
#endif

/* How the application's declarations bind: to the DLL's import table. */
#ifndef VXCFGMGR_API
#define VXCFGMGR_API __declspec(dllimport)
#endif

/* The library's own result for a null argument: FD_DllGetVersion answers it
   for a null pointer. */
#define LIB_E_NULL_ARGUMENT ((DWORD)0x20000010UL)

/* Every reader's device path, the text that CreateFileA opens, begins with
   this: \\.\vxUsbScan */
#define VXCFGMGR_DEVICE_PATH_PREFIX "\\\\.\\vxUsbScan"

/* The key under HKEY_LOCAL_MACHINE where the reader driver's installation
   records one subkey per reader, with the values "CreateFileName" (the device
   path) and "HardwareID" (beginning USB\VID): the registry that
   RegisterDeviceNotificationA builds the library's device tree from.
   System\CurrentControlSet\Enum\Root\LEGACY_USBvxFP\ */
#define VXCFGMGR_READERS_KEY "System\\CurrentControlSet\\Enum\\Root\\LEGACY_USBvxFP\\"

#ifdef __cplusplus
extern "C" {
#endif

/* Fills version[0..3] with the library's version, 2, 2, 4, 97, and answers 0;
   answers LIB_E_NULL_ARGUMENT for a null pointer. */
VXCFGMGR_API DWORD WINAPI FD_DllGetVersion(DWORD *version);

#ifdef __cplusplus
}
#endif

#endif /* VXCFGMGR_H */
