/*
 * Loads the DLL at run time and walks its device enumeration through function pointers. Load fills
 * the pointers and has to return true before Register, Unregister, Enumerate or ReaderIds is
 * called, because they call through them unchecked. Enumerate turns one device set into plain
 * Member records and destroys the set before it returns; ReaderIds then keeps the IDs of those
 * records that have one.
 */
#include "wine/dll_client.h"

namespace {

template <class Fn>
Fn Resolve(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

constexpr DWORD kPresentInterfaces = 0x12;  // DIGCF_PRESENT | DIGCF_DEVICEINTERFACE
const GUID kAnyClass = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

}  // namespace

DllClient::~DllClient() {
    if (module_ != nullptr) FreeLibrary(module_);
}

bool DllClient::Load() {
    module_ = LoadLibraryA("vxCfgMgr.dll");
    if (module_ == nullptr) return false;
    register_ = Resolve<RegisterFn>(module_, "RegisterDeviceNotificationA");
    unregister_ = Resolve<UnregisterFn>(module_, "UnregisterDeviceNotification");
    getClassDevs_ = Resolve<GetClassDevsFn>(module_, "SetupDiGetClassDevsA");
    enumDeviceInfo_ = Resolve<EnumDeviceInfoFn>(module_, "SetupDiEnumDeviceInfo");
    enumInterfaces_ = Resolve<EnumInterfacesFn>(module_, "SetupDiEnumDeviceInterfaces");
    interfaceDetail_ = Resolve<InterfaceDetailFn>(module_, "SetupDiGetDeviceInterfaceDetailA");
    destroyList_ = Resolve<DestroyListFn>(module_, "SetupDiDestroyDeviceInfoList");
    getDeviceId_ = Resolve<GetDeviceIdFn>(module_, "CM_Get_Device_IDA");
    // One missing export fails the whole load. The module stays held in module_, and the
    // destructor frees it.
    return register_ && unregister_ && getClassDevs_ && enumDeviceInfo_ && enumInterfaces_ && interfaceDetail_ &&
           destroyList_ && getDeviceId_;
}

HANDLE DllClient::Register(HWND window) const {
    VxBroadcastDeviceInterface filter = {};
    filter.size = sizeof filter;
    filter.deviceType = kDbtDevtypDeviceInterface;
    return register_(window, &filter, 0);
}

bool DllClient::Enumerate(std::vector<Member>* members) const {
    members->clear();
    const HDEVINFO set = getClassDevs_(&kAnyClass, nullptr, nullptr, kPresentInterfaces);
    if (set == nullptr || set == INVALID_HANDLE_VALUE) return false;
    for (DWORD index = 0;; ++index) {
        VxDevInfoData info = {};
        info.cbSize = sizeof info;
        // The set gives no count, so the first index that is refused ends the walk.
        if (!enumDeviceInfo_(set, index, &info)) break;
        Member member;
        member.devInst = info.devInst;
        char id[260] = {};
        member.hasId = getDeviceId_(info.devInst, id, sizeof id, 0) == CR_SUCCESS;
        if (member.hasId) member.id = id;
        VxDeviceInterfaceData iface = {};
        iface.cbSize = sizeof iface;
        // Passing &info limits the search to this device, so index 0 means its own first interface
        // and not the first of the whole set.
        member.hasInterface = enumInterfaces_(set, &info, &kAnyClass, 0, &iface) == TRUE;
        if (member.hasInterface) {
            // The usual two calls: the size first, then the path.
            DWORD required = 0;
            interfaceDetail_(set, &iface, nullptr, 0, &required, nullptr);
            // At least 8 bytes, so that writing cbSize below stays inside the buffer even when the
            // size call failed and left required at 0.
            std::vector<char> buffer(required > 8 ? required : 8);
            auto* detail = reinterpret_cast<VxDeviceInterfaceDetailData*>(buffer.data());
            detail->cbSize = 5;  // the record's fixed part in a 32-bit process
            member.hasPath = interfaceDetail_(set, &iface, detail, static_cast<DWORD>(buffer.size()), nullptr,
                                              nullptr) == TRUE;
            if (member.hasPath) member.path = detail->devicePath;
        }
        members->push_back(member);
    }
    destroyList_(set);
    return true;
}

std::vector<std::string> DllClient::ReaderIds() const {
    std::vector<Member> members;
    std::vector<std::string> ids;
    // Enumerate clears the list before anything can fail, so a failure gives an empty answer, the
    // same as no readers.
    Enumerate(&members);
    for (const Member& member : members) {
        if (member.hasId) ids.push_back(member.id);
    }
    return ids;
}
