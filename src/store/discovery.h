// Discovery: fills the store from the registry keys that the reader driver's
// installation leaves, and adds a reader node on a reader's arrival.
#pragma once

#include "../common/types.h"
#include "reader_instance.h"  // IsReaderInstance, which the enumeration calls

// The registry layout of reader instances under HKEY_LOCAL_MACHINE.
constexpr const char kLegacyReadersKey[] = VXCFGMGR_READERS_KEY;
constexpr const char kReaderIdPrefix[] = "Root\\LEGACY_USBvxFP\\";
constexpr const char kRootId[] = "USB_CTRL";
constexpr const char kHubId[] = "USB\\ROOT_HUB";

// Builds the tree (root, hub, one node per accepted instance) and returns the
// registration mutex's handle; null when the build failed.
HANDLE BuildStore();
// The number of instances accepted under the hub.
DWORD EnumLegacyReaders(DEVINST hub);
// A reader node under the hub; TRUE with its handle in *node, else FALSE with 0.
BOOL AddReaderNode(DEVINST* node, const char* deviceId);
