/*
 * readerwatch.c: a windowed application of vxCfgMgr.dll, in C89 and the
 * Win32 API of Windows NT 4.0.
 *
 * It registers its window for device notifications (which builds the
 * library's device tree), lists the readers present with the SetupDi
 * functions, opens each reader's device path, and reports every arrival and
 * removal that reaches the window, on standard output and in the window's
 * list.  The window serves the first reader whose device path opens: when
 * that reader leaves, the window unregisters from inside its message handler
 * and the program ends.
 *
 * usage: readerwatch [--seconds N]
 *   --seconds N   end after N seconds (1 to 86400) in any case; without it the
 *                 program runs until the served reader leaves or the window
 *                 is closed
 * Exit status: 0 ended as above, 1 a call failed, 2 bad arguments.
 *
 * How to build it with mingw-w64 and with an MSVC-style linker: README.md
 * in this folder.
 */
#ifndef WINVER
#define WINVER 0x0400 /* the oldest Windows served: NT 4.0 */
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0400
#endif
#include <windows.h>
#include <setupapi.h>
#include <cfgmgr32.h>
#include <dbt.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vxCfgMgr.h"

#define MAX_OPEN_READERS 16
#define LINE_SIZE 600

/* A reader whose device path this program has open. */
typedef struct {
    char path[MAX_PATH];
    HANDLE handle;
} OpenReader;

static OpenReader g_open[MAX_OPEN_READERS];
static int g_openCount = 0;
static char g_servedPath[MAX_PATH] = ""; /* empty until a reader opens */
static HDEVNOTIFY g_notification = NULL;
static HWND g_list = NULL;               /* the window's list of report lines */

/* One line of the report: on standard output at once, and in the list. */
static void Report(const char *line)
{
    printf("%s\n", line);
    fflush(stdout);
    if (g_list != NULL) SendMessageA(g_list, LB_ADDSTRING, 0, (LPARAM)line);
}

/* Index of `path` among the open readers, or -1. */
static int FindOpen(const char *path)
{
    int i;
    for (i = 0; i < g_openCount; ++i) {
        if (lstrcmpiA(g_open[i].path, path) == 0) return i;
    }
    return -1;
}

/* Opens the reader's device path unless it is open already; the first reader
   that opens becomes the one the window serves. */
static void OpenReaderPath(const char *id, const char *path)
{
    char line[LINE_SIZE];
    HANDLE handle;

    if (FindOpen(path) >= 0) {
        sprintf(line, "  %.259s  %.259s  already open", id, path);
        Report(line);
        return;
    }
    if (g_openCount == MAX_OPEN_READERS || strlen(path) >= MAX_PATH) {
        sprintf(line, "  %.259s  %.259s  not opened (no room)", id, path);
        Report(line);
        return;
    }
    handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                         OPEN_EXISTING, 0, NULL);
    if (handle == INVALID_HANDLE_VALUE) {
        sprintf(line, "  %.259s  %.259s  cannot open (error %lu)", id, path, GetLastError());
        Report(line);
        return;
    }
    strcpy(g_open[g_openCount].path, path);
    g_open[g_openCount].handle = handle;
    ++g_openCount;
    sprintf(line, "  %.259s  %.259s  opened", id, path);
    Report(line);
    if (g_servedPath[0] == '\0') {
        strcpy(g_servedPath, path);
        sprintf(line, "serving %.259s", path);
        Report(line);
    }
}

/* Closes the reader's device path if it is open. */
static void CloseReaderPath(const char *path)
{
    char line[LINE_SIZE];
    int i = FindOpen(path);

    if (i < 0) return;
    CloseHandle(g_open[i].handle);
    g_open[i] = g_open[g_openCount - 1];
    --g_openCount;
    sprintf(line, "closed %.259s", path);
    Report(line);
}

/* Lists the readers present and opens each one.  A set is a snapshot: a new
   one is made for every listing. */
static void ListReaders(void)
{
    char line[LINE_SIZE];
    HDEVINFO set;
    SP_DEVINFO_DATA member;
    SP_DEVICE_INTERFACE_DATA iface;
    SP_DEVICE_INTERFACE_DETAIL_DATA_A *detail;
    DWORD required;
    DWORD i;
    char id[MAX_PATH]; /* the library's device IDs run to 259 characters */
    int present = 0;

    set = SetupDiGetClassDevsA(NULL, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == NULL) {
        Report("cannot list the readers (out of memory)");
        return;
    }
    member.cbSize = sizeof member;
    for (i = 0; SetupDiEnumDeviceInfo(set, i, &member); ++i) {
        if (CM_Get_Device_IDA(member.DevInst, id, sizeof id, 0) != CR_SUCCESS) continue; /* gone meanwhile */

        /* Index 0 once per member: every index of a present reader answers
           the same one interface. */
        iface.cbSize = sizeof iface;
        if (!SetupDiEnumDeviceInterfaces(set, &member, NULL, 0, &iface)) continue; /* gone meanwhile */
        required = 0;
        SetupDiGetDeviceInterfaceDetailA(set, &iface, NULL, 0, &required, NULL); /* FALSE, 122 */
        if (required < sizeof *detail) continue;
        detail = (SP_DEVICE_INTERFACE_DETAIL_DATA_A *)malloc(required);
        if (detail == NULL) continue;
        detail->cbSize = sizeof *detail;
        if (SetupDiGetDeviceInterfaceDetailA(set, &iface, detail, required, NULL, NULL)) {
            ++present;
            OpenReaderPath(id, detail->DevicePath);
        }
        free(detail);
    }
    SetupDiDestroyDeviceInfoList(set);
    sprintf(line, "%d reader%s present", present, present == 1 ? "" : "s");
    Report(line);
}

/* The interface name of a DEV_BROADCAST_DEVICEINTERFACE_A, read no further
   than the record's own size; the record is rewritten for the next message,
   so the name is copied here. */
static void CopyInterfaceName(LPARAM data, char *name, size_t size)
{
    const DEV_BROADCAST_HDR *header = (const DEV_BROADCAST_HDR *)data;
    const DEV_BROADCAST_DEVICEINTERFACE_A *record = (const DEV_BROADCAST_DEVICEINTERFACE_A *)data;
    const size_t nameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name);
    size_t length = 0;

    name[0] = '\0';
    if (header == NULL || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return;
    if (header->dbch_size <= nameOffset) return;
    while (length < header->dbch_size - nameOffset && length + 1 < size && record->dbcc_name[length] != '\0')
        ++length;
    memcpy(name, record->dbcc_name, length);
    name[length] = '\0';
}

/* WM_DEVICECHANGE.  The library changes its tree before it sends the message,
   so the listing made here already shows the reader that arrived and no
   longer the one that left. */
static void OnDeviceChange(WPARAM event, LPARAM data)
{
    char name[MAX_PATH];
    char line[LINE_SIZE];

    if (event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE) return;
    CopyInterfaceName(data, name, sizeof name);
    if (event == DBT_DEVICEARRIVAL) {
        sprintf(line, "arrival %.259s", name);
        Report(line);
        ListReaders();
        return;
    }
    sprintf(line, "removal %.259s", name);
    Report(line);
    CloseReaderPath(name);
    ListReaders();
    if (g_servedPath[0] != '\0' && lstrcmpiA(name, g_servedPath) == 0) {
        Report("the reader this window serves has left: unregistering");
        UnregisterDeviceNotification(g_notification);
        g_notification = NULL;
        Report("unregistered");
        PostQuitMessage(0);
    }
}

static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    RECT client;

    switch (message) {
    case WM_CREATE:
        g_list = CreateWindowExA(0, "LISTBOX", "", WS_CHILD | WS_VISIBLE | WS_VSCROLL, 0, 0, 0, 0, window, NULL,
                                 ((LPCREATESTRUCTA)lParam)->hInstance, NULL);
        return g_list != NULL ? 0 : -1;
    case WM_SIZE:
        GetClientRect(window, &client);
        MoveWindow(g_list, 0, 0, client.right, client.bottom, TRUE);
        return 0;
    case WM_DEVICECHANGE:
        OnDeviceChange(wParam, lParam);
        return TRUE;
    case WM_TIMER:
        Report("time limit reached");
        PostQuitMessage(0);
        return 0;
    case WM_CLOSE:
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

/* Reads the command line: `seconds` is the time limit, 0 for none.  FALSE
   when the command line is not valid. */
static BOOL ParseArguments(int argc, char **argv, DWORD *seconds)
{
    char *end;
    unsigned long value;

    *seconds = 0;
    if (argc == 1) return TRUE;
    if (argc != 3 || strcmp(argv[1], "--seconds") != 0 || argv[2][0] < '0' || argv[2][0] > '9') return FALSE;
    value = strtoul(argv[2], &end, 10);
    if (*end != '\0' || value < 1 || value > 86400) return FALSE;
    *seconds = (DWORD)value;
    return TRUE;
}

int main(int argc, char **argv)
{
    HINSTANCE instance = GetModuleHandleA(NULL);
    WNDCLASSA windowClass;
    DEV_BROADCAST_DEVICEINTERFACE_A filter;
    HWND window;
    MSG message;
    DWORD version[4];
    DWORD seconds;
    char line[LINE_SIZE];

    if (!ParseArguments(argc, argv, &seconds)) {
        fprintf(stderr, "usage: readerwatch [--seconds N]   (N from 1 to 86400)\n");
        return 2;
    }
    if (FD_DllGetVersion(version) != 0) return 1;
    sprintf(line, "vxCfgMgr %lu.%lu.%lu.%lu", version[0], version[1], version[2], version[3]);
    Report(line);

    memset(&windowClass, 0, sizeof windowClass);
    windowClass.lpfnWndProc = WindowProcedure;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorA(NULL, (LPCSTR)IDC_ARROW);
    windowClass.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
    windowClass.lpszClassName = "readerwatch";
    if (!RegisterClassA(&windowClass)) return 1;
    window = CreateWindowExA(0, "readerwatch", "Readers", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 480,
                             320, NULL, NULL, instance, NULL);
    if (window == NULL) {
        fprintf(stderr, "readerwatch: cannot create the window (error %lu)\n", GetLastError());
        return 1;
    }
    ShowWindow(window, SW_SHOWNORMAL);

    /* Register first: the registration builds the library's device tree, and
       before it every set is empty. */
    memset(&filter, 0, sizeof filter);
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE; /* every reader is reported, whatever the class */
    g_notification = RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    if (g_notification == NULL) {
        fprintf(stderr, "readerwatch: RegisterDeviceNotificationA failed\n");
        DestroyWindow(window);
        return 1;
    }
    Report("registered");
    ListReaders();
    if (seconds != 0 && !SetTimer(window, 1, seconds * 1000, NULL)) Report("cannot set the time limit");

    while (GetMessageA(&message, NULL, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }

    if (seconds != 0) KillTimer(window, 1);
    if (g_notification != NULL) {
        UnregisterDeviceNotification(g_notification);
        g_notification = NULL;
        Report("unregistered");
    }
    while (g_openCount > 0) CloseReaderPath(g_open[0].path);
    g_list = NULL;
    DestroyWindow(window);
    Report("ended");
    return 0;
}
