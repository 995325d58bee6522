// The Configuration Manager functions that the library uses internally but does
// not export, with the calling form of the Windows functions of those names.
// Each takes the store lock for its whole body.
#pragma once

#include "../common/types.h"

CONFIGRET WINAPI CM_Locate_DevNodeA(PDEVINST pdnDevInst, const char* pDeviceID, ULONG ulFlags);
CONFIGRET WINAPI CM_Get_Child(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags);
CONFIGRET WINAPI CM_Get_Sibling(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags);
