// The flags, masks and other constants that the library and the tools pass to
// the platform, in one place, each one that Windows NT 4.0 RTM knows.
//
// Why they are spelled out here rather than taken from the SDK's names: the
// mingw-w64 headers give later values whatever _WIN32_WINNT says.  Their
// QS_INPUT and QS_ALLINPUT hold QS_RAWINPUT (0x400), a wake bit of Windows
// XP, and user32 before XP refuses a wake mask with a bit it does not know:
// MsgWaitForMultipleObjects fails at once on NT 4.0 while Wine takes it.  So
// a value is built here from the bits NT 4.0 has, its value is checked at
// compile time, and, in the target build, it is checked against the SDK's
// name for the same bits where the SDK agrees.  tests/wine/check-wake-masks.sh
// checks the shipped binaries for the wake masks and peek flags.
#pragma once

#include "platform.h"

namespace platform {

// ---- Message queue: MsgWaitForMultipleObjects, GetQueueStatus, PeekMessage ----
// The wake bits of NT 4.0's user32, every one of them.
constexpr DWORD kWakeKey = 0x0001;
constexpr DWORD kWakeMouseMove = 0x0002;
constexpr DWORD kWakeMouseButton = 0x0004;
constexpr DWORD kWakePostMessage = 0x0008;
constexpr DWORD kWakeTimer = 0x0010;
constexpr DWORD kWakePaint = 0x0020;
constexpr DWORD kWakeSendMessage = 0x0040;
constexpr DWORD kWakeHotKey = 0x0080;
// NT 4.0's QS_ALLINPUT: any message, posted, sent or input.
constexpr DWORD kWakeAllInput = kWakeKey | kWakeMouseMove | kWakeMouseButton | kWakePostMessage | kWakeTimer |
                                kWakePaint | kWakeSendMessage | kWakeHotKey;
static_assert(kWakeAllInput == 0x00FF, "NT 4.0's QS_ALLINPUT is 0xFF, without XP's QS_RAWINPUT (0x400)");
static_assert(kWakeSendMessage == 0x0040, "QS_SENDMESSAGE");

// PeekMessage's removal flags; the PM_QS_ flags of its high word came with Windows 2000.
constexpr UINT kPeekNoRemove = 0x0000;
constexpr UINT kPeekRemove = 0x0001;
static_assert(kPeekNoRemove == 0 && kPeekRemove == 1, "PM_NOREMOVE, PM_REMOVE");

// SetWindowsHookExA: the hook that runs before a window procedure takes a sent message.
constexpr int kHookCallWndProc = 4;
constexpr int kHookAction = 0;

// SendMessageTimeout: wait as long as the time-out, whether or not the recipient hangs.
constexpr UINT kSendNormal = 0x0000;
static_assert(kSendNormal == 0, "SMTO_NORMAL");

// ---- Files and devices: CreateFileA ----
constexpr DWORD kGenericRead = 0x80000000u;
constexpr DWORD kGenericWrite = 0x40000000u;
constexpr DWORD kGenericReadWrite = kGenericRead | kGenericWrite;
static_assert(kGenericReadWrite == 0xC0000000u, "GENERIC_READ | GENERIC_WRITE");
constexpr DWORD kOpenExisting = 3;
constexpr DWORD kFlagOverlapped = 0x40000000u;
constexpr DWORD kShareReadWrite = 0x00000001u | 0x00000002u;  // FILE_SHARE_READ | FILE_SHARE_WRITE

// ---- Registry ----
// KEY_READ: STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY.
constexpr REGSAM kKeyRead = 0x00020019;
// KEY_WRITE: STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY.  No KEY_WOW64_ bits (Windows XP).
constexpr REGSAM kKeyWrite = 0x00020006;
static_assert(kKeyRead == (0x00020000 | 0x0001 | 0x0008 | 0x0010), "KEY_READ");
static_assert(kKeyWrite == (0x00020000 | 0x0002 | 0x0004), "KEY_WRITE");
constexpr DWORD kOptionNonVolatile = 0;

// ---- Objects shared between processes: file mappings, named events ----
constexpr DWORD kPageReadWrite = 0x04;                 // PAGE_READWRITE
constexpr DWORD kMapRead = 0x0004;                     // FILE_MAP_READ
constexpr DWORD kMapReadWrite = kMapRead | 0x0002;     // FILE_MAP_READ | FILE_MAP_WRITE
constexpr DWORD kSynchronize = 0x00100000u;            // SYNCHRONIZE: wait on an opened object
constexpr DWORD kEventModifyState = 0x0002;            // EVENT_MODIFY_STATE: set an opened event
constexpr DWORD kMutexModifyState = 0x0001;            // MUTEX_MODIFY_STATE: release an opened mutex
constexpr DWORD kSecurityDescriptorRevision = 1;       // SECURITY_DESCRIPTOR_REVISION
static_assert(kMapReadWrite == 6, "FILE_MAP_READ | FILE_MAP_WRITE");

#if defined(_WIN32)
// The tools' other flags, which the host build's Win32 layer does not have.

// FormatMessageA: the system's text, its inserts left as they are.
constexpr DWORD kFormatSystemText = 0x00001000 | 0x00000200;
static_assert(kFormatSystemText == (FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS), "FormatMessage");

// Window of the tools: an overlapped window, never shown.
constexpr DWORD kWindowOverlapped = 0x00000000;
static_assert(kWindowOverlapped == WS_OVERLAPPED, "WS_OVERLAPPED");

// Service control manager (readersim).
constexpr DWORD kManagerConnect = 0x0001;
constexpr DWORD kManagerCreateService = 0x0002;
constexpr DWORD kServiceQueryStatus = 0x0004;
constexpr DWORD kServiceStart = 0x0010;
constexpr DWORD kServiceStop = 0x0020;
constexpr DWORD kServiceDelete = 0x00010000;  // DELETE
constexpr DWORD kServiceAllAccess = 0x000F01FF;
constexpr DWORD kServiceKernelDriver = 0x00000001;
constexpr DWORD kServiceDemandStart = 0x00000003;
constexpr DWORD kServiceErrorNormal = 0x00000001;
constexpr DWORD kServiceControlStop = 0x00000001;
static_assert(kManagerConnect == SC_MANAGER_CONNECT && kManagerCreateService == SC_MANAGER_CREATE_SERVICE,
              "SC_MANAGER_");
static_assert(kServiceQueryStatus == SERVICE_QUERY_STATUS && kServiceStart == SERVICE_START &&
                  kServiceStop == SERVICE_STOP && kServiceDelete == DELETE && kServiceAllAccess == SERVICE_ALL_ACCESS,
              "service access rights");
static_assert(kServiceKernelDriver == SERVICE_KERNEL_DRIVER && kServiceDemandStart == SERVICE_DEMAND_START &&
                  kServiceErrorNormal == SERVICE_ERROR_NORMAL && kServiceControlStop == SERVICE_CONTROL_STOP,
              "service type, start, error control and stop");

// Code pages: the ANSI code page, for the console's conversion.
constexpr UINT kAnsiCodePage = 0;  // CP_ACP
static_assert(kAnsiCodePage == CP_ACP, "CP_ACP");
constexpr DWORD kFileTypeCharacter = 0x0002;  // GetFileType of a console (or another character device)
static_assert(kFileTypeCharacter == FILE_TYPE_CHAR, "FILE_TYPE_CHAR");

static_assert(kMapRead == FILE_MAP_READ && kMutexModifyState == MUTEX_MODIFY_STATE, "FILE_MAP_READ, MUTEX_MODIFY_STATE");

static_assert(kShareReadWrite == (FILE_SHARE_READ | FILE_SHARE_WRITE), "FILE_SHARE_READ | FILE_SHARE_WRITE");

// Where the SDK's names agree with NT 4.0, they are checked against ours.
static_assert(kWakeAllInput == (QS_KEY | QS_MOUSEMOVE | QS_MOUSEBUTTON | QS_POSTMESSAGE | QS_TIMER | QS_PAINT |
                                QS_SENDMESSAGE | QS_HOTKEY),
              "the wake bits");
#endif

#if defined(_WIN32) || defined(QS_SENDMESSAGE)
static_assert(kWakeSendMessage == QS_SENDMESSAGE && kPeekNoRemove == PM_NOREMOVE && kSendNormal == SMTO_NORMAL,
              "the SDK's QS_SENDMESSAGE, PM_NOREMOVE and SMTO_NORMAL");
static_assert(kGenericRead == GENERIC_READ && kGenericWrite == GENERIC_WRITE && kOpenExisting == OPEN_EXISTING &&
                  kFlagOverlapped == FILE_FLAG_OVERLAPPED,
              "the SDK's CreateFile flags");
static_assert(kHookCallWndProc == WH_CALLWNDPROC && kHookAction == HC_ACTION, "the SDK's WH_CALLWNDPROC and HC_ACTION");
static_assert(kPageReadWrite == PAGE_READWRITE && kMapReadWrite == (FILE_MAP_READ | FILE_MAP_WRITE) &&
                  kSynchronize == SYNCHRONIZE && kEventModifyState == EVENT_MODIFY_STATE &&
                  kSecurityDescriptorRevision == SECURITY_DESCRIPTOR_REVISION,
              "the SDK's section, event and security descriptor constants");
static_assert(kKeyRead == KEY_READ && kKeyWrite == KEY_WRITE && kOptionNonVolatile == REG_OPTION_NON_VOLATILE,
              "the SDK's registry access");
#endif

}  // namespace platform
