/* Calls that check-wake-masks.sh must refuse, and one it must pass, for its
   self-test (check-wake-samples.sh).  Never run: only disassembled. */
/* As the tools are built: NT 4.0 asked for, and mingw-w64 gives 0x4FF all the same. */
#define WINVER 0x0400
#define _WIN32_WINNT 0x0400
#include <windows.h>

volatile DWORD g_mask = 0x40;

int main(void) {
    HANDLE event = CreateEventA(NULL, TRUE, FALSE, NULL);
    MSG message;
    /* mingw-w64's QS_ALLINPUT: 0x4FF, with Windows XP's QS_RAWINPUT. */
    MsgWaitForMultipleObjects(1, &event, FALSE, 10, QS_ALLINPUT);
    /* NT 4.0's own bits: passes. */
    MsgWaitForMultipleObjects(1, &event, FALSE, 10, QS_SENDMESSAGE | QS_POSTMESSAGE);
    /* A Windows 2000 peek flag. */
    PeekMessageA(&message, NULL, 0, 0, PM_REMOVE | PM_QS_SENDMESSAGE);
    /* A mask that only the running program knows. */
    GetQueueStatus(g_mask);
    return 0;
}
