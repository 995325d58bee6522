// The host build's Win32 surface: the types, constants and functions that the
// library and its tests call, declared with the platform's names and meanings so
// that the same sources compile against this layer on Linux and against the SDK
// headers for the target.  Only what the project uses is here.
//
// Each function carries a one-line contract: what platform behaviour it
// guarantees and which fault control (hostwin/control.h) it honours.  Every
// function listed under "fault:" can be made to fail at its Nth call with
// hostwin::FailCall("Name", N); it then returns the failure result documented
// for it and sets the last error given there.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- basic types (the 32-bit Windows widths where the platform fixes them) ----
typedef int BOOL;
typedef unsigned char BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef char CHAR;
typedef uint16_t WCHAR;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef const char* PCSTR;
typedef BYTE* LPBYTE;
typedef DWORD* LPDWORD;
typedef DWORD* PDWORD;
typedef ULONG* PULONG;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef ULONG_PTR DWORD_PTR;
typedef uintptr_t SIZE_T;
typedef ULONG_PTR* PDWORD_PTR;
typedef DWORD REGSAM;
typedef LONG LSTATUS;

typedef void* HANDLE;
typedef HANDLE* LPHANDLE;
struct HKEY__ { int unused; };
typedef HKEY__* HKEY;
typedef HKEY* PHKEY;
struct HWND__ { int unused; };
typedef HWND__* HWND;
struct HINSTANCE__ { int unused; };
typedef HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef PVOID HDEVNOTIFY;

#define WINAPI
#define CALLBACK
#define TRUE 1
#define FALSE 0
#define MAX_PATH 260

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
typedef FILETIME* PFILETIME;

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

struct SECURITY_DESCRIPTOR {
    BYTE Revision;
    bool DaclPresent;
    bool DaclDefaulted;
    PVOID Dacl;
};
typedef PVOID PSECURITY_DESCRIPTOR;
#define SECURITY_DESCRIPTOR_REVISION 1
#define PAGE_READWRITE 0x04
#define FILE_MAP_WRITE 0x0002
#define FILE_MAP_READ 0x0004
#define FILE_MAP_ALL_ACCESS 0x000F001F
#define SYNCHRONIZE 0x00100000L
#define MUTEX_ALL_ACCESS 0x001F0001
#define EVENT_MODIFY_STATE 0x0002
#define EVENT_ALL_ACCESS 0x001F0003

struct OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        } s;
        PVOID Pointer;
    } u;
    HANDLE hEvent;
};
typedef OVERLAPPED* LPOVERLAPPED;

// ---- constants ----
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64

#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_NOT_OWNER 288L
#define ERROR_KEY_DELETED 1018L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_IO_INCOMPLETE 996L
#define ERROR_IO_PENDING 997L
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#define ERROR_TIMEOUT 1460L
#define ERROR_GEN_FAILURE 31L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_INVALID_ADDRESS 487L

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002u)
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define REG_OPTION_NON_VOLATILE 0
#define REG_CREATED_NEW_KEY 1
#define REG_OPENED_EXISTING_KEY 2

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define OPEN_EXISTING 3
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_ATTRIBUTE_NORMAL 0x80

#define DUPLICATE_CLOSE_SOURCE 0x1
#define DUPLICATE_SAME_ACCESS 0x2

#define WM_DEVICECHANGE 0x0219
#define SMTO_NORMAL 0x0000
#define PM_NOREMOVE 0x0000
#define QS_SENDMESSAGE 0x0040
#define STILL_ACTIVE 259

// ---- last error (per thread) ----
void SetLastError(DWORD code);  // per-thread value, as the platform keeps it
DWORD GetLastError();           // the calling thread's value; 0 in a new thread

// ---- kernel objects ----
// A mutex is re-entrant: its owner may take it again and must release it once per
// take.  When the owning thread ends while holding it, the next wait that
// acquires it returns WAIT_ABANDONED_0 + index.  A name opens the mutex that
// holds it (not taken, last error 183), one of another type gives null/6, a
// new one has last error 0; a name lives while a handle to its object is
// open.  fault: null, last error 8.
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name);
// FALSE with ERROR_NOT_OWNER for a thread that does not own the mutex, and
// ERROR_INVALID_HANDLE for a handle that is not an open mutex.  fault: FALSE,
// last error 288 (the mutex stays held).
BOOL ReleaseMutex(HANDLE mutex);
// Manual-reset or auto-reset event; names as for CreateMutexA (an existing
// event keeps its kind and state).  fault: null, last error 8.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name);
BOOL SetEvent(HANDLE event);    // FALSE/ERROR_INVALID_HANDLE for a handle that is not an open event; fault: the same
BOOL ResetEvent(HANDLE event);  // likewise
// The named mutex or event, opened (any access); null with last error 2 when
// the name holds none, 6 when it holds another type.  fault: null, last error 2.
HANDLE OpenMutexA(DWORD access, BOOL inherit, LPCSTR name);
HANDLE OpenEventA(DWORD access, BOOL inherit, LPCSTR name);
// Wait-any (waitAll FALSE only): the lowest signalled index is reported; a
// mutex is acquired by the wait; time-out gives WAIT_TIMEOUT; a handle that is
// not open gives WAIT_FAILED with ERROR_INVALID_HANDLE.  Thread handles are
// signalled when the thread has ended.  waitAll TRUE, a count of 0 or above
// MAXIMUM_WAIT_OBJECTS give WAIT_FAILED with ERROR_INVALID_PARAMETER.  fault:
// WAIT_FAILED, last error 6.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);  // the same wait on one handle; its own fault
// Closes any handle of this layer (kernel object, device, thread); FALSE with
// ERROR_INVALID_HANDLE for one that is not open.  fault: FALSE, last error 6
// (the handle is then still open).
BOOL CloseHandle(HANDLE handle);

// ---- named sections (paged file mappings) and security descriptors ----
// Only while hostwin::SetNamedSections(true): otherwise CreateFileMappingA
// gives null/50 and OpenFileMappingA null/2.  file must be
// INVALID_HANDLE_VALUE, protect PAGE_READWRITE, the size below 4 GiB (else
// null/87).  A name opens the section that holds it whatever the size asked
// (last error 183); a new section is zero-filled (last error 0).  fault: null/8.
HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD sizeHigh,
                          DWORD sizeLow, LPCSTR name);
HANDLE OpenFileMappingA(DWORD access, BOOL inherit, LPCSTR name);  // null/2 for a name that holds none; fault: the same
// The whole section from offset 0 (any access); a size beyond the section's
// gives null/5, a handle that is not a section null/6.  The view keeps the
// section alive until unmapped.  fault: null/8.
LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes);
BOOL UnmapViewOfFile(LPCVOID address);  // FALSE/487 for an address that is no view; fault: the same
// Fill a descriptor and set its DACL (null: open to all); nothing is enforced.
// FALSE/87 for a null descriptor, a revision other than 1 or (Dacl) a
// descriptor not initialised; fault: the same.
BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision);
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PVOID dacl, BOOL defaulted);
// The one process of the host build: always the same non-zero id.
DWORD GetCurrentProcessId();

// ---- threads ----
typedef unsigned(WINAPI* ThreadStartRoutine)(void* argument);
// The runtime's thread start: a handle that is signalled when the thread ends, 0
// on failure.  The stack size is the host's default; CREATE_SUSPENDED is not
// provided (0).  fault: 0.
uintptr_t _beginthreadex(void* security, unsigned stackSize, ThreadStartRoutine start, void* argument,
                         unsigned initFlags, unsigned* threadId);
// Ends the thread at once with the given exit code.  The layer ends the thread
// at its next safe point: a thread that is blocked in this layer's waits,
// device calls or message sends is ended there; a thread elsewhere is ended
// when it next enters one.  Sleep is such a point too.  The ended thread runs
// no destructors; its handle is signalled and its mutexes are abandoned.
// fault: FALSE, last error 5.
BOOL TerminateThread(HANDLE thread, DWORD exitCode);
// STILL_ACTIVE while it runs.  fault: FALSE, last error 6.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
DWORD GetCurrentThreadId();
void Sleep(DWORD milliseconds);  // scaled by hostwin::SetTimeScale
// Milliseconds since some start, advancing hostwin::SetTimeScale times faster
// than real time, so that elapsed times agree with the scaled time-outs;
// wraps as a 32-bit count.
DWORD GetTickCount();
// Pseudo handles that name the calling process and thread; they need no close
// and are good only as DuplicateHandle's arguments.
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();
// A new handle to the object that `source` names (an open handle, or the
// calling thread's pseudo handle: a thread handle signalled when that thread
// ends), within the current process only; access and inheritance are not
// modelled.  A process other than GetCurrentProcess(), a null target or
// DUPLICATE_CLOSE_SOURCE give FALSE/ERROR_INVALID_PARAMETER, a source that is
// not open FALSE/ERROR_INVALID_HANDLE.  fault: FALSE, last error 8.
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, LPHANDLE target, DWORD access,
                     BOOL inheritable, DWORD options);

// ---- thread-local storage slots ----
#define TLS_OUT_OF_INDEXES 0xFFFFFFFFu
// A slot whose value is null in every thread until that thread sets it.
// fault: TLS_OUT_OF_INDEXES, last error 8.
DWORD TlsAlloc();
BOOL TlsFree(DWORD index);                      // FALSE/ERROR_INVALID_PARAMETER for a slot not allocated
LPVOID TlsGetValue(DWORD index);                // the calling thread's value; sets last error 0
BOOL TlsSetValue(DWORD index, LPVOID value);    // FALSE/ERROR_INVALID_PARAMETER for a slot not allocated

// ---- the module ----
// The library's thread keeps its module loaded through these; the host build
// has no modules, so they only count references (hostwin::ModuleReferenceCount).
// Every module's file name is "vxCfgMgr.dll"; a buffer too small gets it cut
// and terminated, the result is the size and the last error 122.  fault: 0,
// last error 6.
DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);
// Takes a reference for any name.  fault: null, last error 2.
HMODULE LoadLibraryA(LPCSTR fileName);
// Gives one back; FALSE/ERROR_INVALID_HANDLE when none is held.  fault: the same.
BOOL FreeLibrary(HMODULE module);
// Gives one back and ends the calling thread as TerminateThread would.
[[noreturn]] void FreeLibraryAndExitThread(HMODULE module, DWORD exitCode);
BOOL DisableThreadLibraryCalls(HMODULE module);  // fault: FALSE, last error 6

// ---- the registry (an in-memory HKEY_LOCAL_MACHINE) ----
// Names compare without regard to ASCII case.  Paths are relative, split at
// backslashes; doubled and trailing backslashes are passed over, a leading
// one gives ERROR_BAD_PATHNAME.  A key deleted while open answers every later
// use of its handle with ERROR_KEY_DELETED.  Query and enumeration need
// KEY_QUERY_VALUE and KEY_ENUMERATE_SUB_KEYS in the handle's access, setting
// and deleting values KEY_SET_VALUE (else ERROR_ACCESS_DENIED).  Emptied by
// hostwin::ResetRegistry (hostwin/registry_control.h).  fault: each returns
// ERROR_ACCESS_DENIED (5) and does nothing.
// The result is null on every failure.
LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired, PHKEY result);
// Creates every missing key along the path; disposition REG_CREATED_NEW_KEY
// or REG_OPENED_EXISTING_KEY.
LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR className, DWORD options, REGSAM desired,
                     LPSECURITY_ATTRIBUTES attributes, PHKEY result, LPDWORD disposition);
// Index order is the platform's: by name, ASCII letters folded to lower case,
// whatever the order of creation.  A name that does not fit (size in
// characters, terminator included) gives ERROR_MORE_DATA with the size and the
// buffer left as they were; past the end, ERROR_NO_MORE_ITEMS.  On success the
// size is the name's length without its terminator.
LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD reserved, LPSTR className,
                   LPDWORD classSize, PFILETIME lastWriteTime);
// Reports the data's type and size; data too large for the buffer gives
// ERROR_MORE_DATA with the needed size and the buffer untouched; a null data
// pointer asks for the size only; a missing value gives ERROR_FILE_NOT_FOUND.
// Data of every type comes back as the bytes that were set.
LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataSize);
// Keeps exactly `dataSize` bytes and the type.
LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD dataSize);
LONG RegDeleteValueA(HKEY key, LPCSTR valueName);
// A key without subkeys only (else ERROR_ACCESS_DENIED); an empty path deletes
// the key that `key` names.
LONG RegDeleteKeyA(HKEY key, LPCSTR subKey);
// ERROR_INVALID_HANDLE for a key that is not open; a fault leaves it open.
LONG RegCloseKey(HKEY key);

// ---- the reader's device ----
// Opens "\\.\vxUsbScanPnP" (any letter case) while a test has made it present
// (hostwin/device.h); anything else is not found.  Closing the handle, and the
// end of the thread that issued them, cancel its pending requests.  fault:
// INVALID_HANDLE_VALUE, last error 2.
HANDLE CreateFileA(LPCSTR fileName, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                   DWORD creation, DWORD flags, HANDLE templateFile);
// Overlapped requests only; each stays pending, in the order of issue, until
// the test completes it: FALSE with ERROR_IO_PENDING.  The outcome goes into
// the OVERLAPPED, then its event is set.  fault: FALSE, last error 31.
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD bytesReturned, LPOVERLAPPED overlapped);
// A pending request gives FALSE with ERROR_IO_INCOMPLETE without `wait`, and is
// waited for (a termination point) with it; an ended one its byte count and
// TRUE, or FALSE with its error.  fault: FALSE, last error 31.
BOOL GetOverlappedResult(HANDLE device, LPOVERLAPPED overlapped, LPDWORD bytes, BOOL wait);
// Ends every pending request of the calling thread on the device with
// ERROR_OPERATION_ABORTED, setting their events (or only marks them while
// cancels are deferred).  fault: FALSE, last error 31.
BOOL CancelIo(HANDLE device);

// ---- windows ----
struct POINT {
    LONG x;
    LONG y;
};
struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
typedef MSG* LPMSG;

// Each window belongs to the thread that takes its messages (its own thread
// in this layer): that thread's id, 0 with ERROR_INVALID_WINDOW_HANDLE for a
// window that does not exist; the process id, when asked for, is 1.  fault:
// 0, last error 1400.
DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId);
// TRUE while the calling thread runs a window's handler of a message that
// another thread sent (nested handlers included), FALSE elsewhere (in a task
// that hostwin::window::RunOnThread gave it, for one).  No failure result.
BOOL InSendMessage();
// Delivers the sends waiting for the calling thread's windows: their handlers
// run here, nested, before it returns.  The layer has no posted messages, so
// the result is always FALSE and `message` is left as it was; only
// PM_NOREMOVE is provided.  No failure result (counted).
BOOL PeekMessageA(LPMSG message, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags);
// WaitForMultipleObjects (wait-any only) that also ends, with WAIT_OBJECT_0 +
// count, when `wakeMask` holds QS_SENDMESSAGE and a send is waiting for one of
// the calling thread's windows (a holding window's sends do not count).
// fault: WAIT_FAILED, last error 6.
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                                DWORD wakeMask);

// Delivers to a window that a test created (hostwin/window.h) and waits for
// its answer up to `timeout` (scaled; a termination point): nonzero with the
// reply in *result; 0 with ERROR_TIMEOUT when the time ran out, the message
// withdrawn if the window had not taken it.  A null or unknown window fails at
// once with ERROR_INVALID_WINDOW_HANDLE.  fault: 0.
LRESULT SendMessageTimeoutA(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeout,
                            PDWORD_PTR result);

// ---- the runtime's text functions that the platform provides ----
int _strnicmp(const char* a, const char* b, size_t count);
