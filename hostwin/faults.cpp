// Fault injection and call counts: a named function fails at its Nth call, an
// allocation at the Nth one, and tests read how often each function ran.
#include <map>
#include <string>

#include <hostwin/control.h>

#include "internal.h"

namespace hostwin::detail {

std::atomic<long> g_openKeys{0};

namespace {

// One armed fault: the `nth` call from its arming fails, and with
// `persistent` every later one too.
struct ArmedFault {
    bool armed = false;
    bool persistent = false;
    unsigned nth = 0;
    unsigned seen = 0;
};


// Counts one event against the fault; true when this one is to fail.
bool Deliver(ArmedFault& fault) {
    if (!fault.armed) return false;
    ++fault.seen;
    if (fault.seen == fault.nth) {
        if (!fault.persistent) fault.armed = false;
        return true;
    }
    return fault.persistent && fault.seen > fault.nth;
}

struct CallState {
    ArmedFault fault;
    unsigned count = 0;
};

struct Faults {
    std::mutex lock;  // a leaf: taken under LayerLock() too, never the other way round
    std::map<std::string, CallState> calls;
    ArmedFault allocation;
};

Faults& State() {
    static Immortal<Faults> faults;
    return faults.get();
}

// Read without the lock on every allocation, so that a program that arms
// nothing pays one load per allocation.
std::atomic<bool> g_allocationArmed{false};
std::atomic<bool> g_faultHit{false};

CallState& CallOf(Faults& faults, const char* function) {
    PlatformAllocations platform;
    return faults.calls[function != nullptr ? function : ""];
}

}  // namespace

bool CallFails(const char* function) {
    Faults& faults = State();
    std::lock_guard<std::mutex> lock(faults.lock);
    CallState& call = CallOf(faults, function);
    ++call.count;
    if (!Deliver(call.fault)) return false;
    g_faultHit.store(true);
    return true;
}

void CountCall(const char* function) {
    Faults& faults = State();
    std::lock_guard<std::mutex> lock(faults.lock);
    ++CallOf(faults, function).count;
}

// Called by operator new for each allocation that the program makes.
bool AllocationFails() {
    if (!g_allocationArmed.load(std::memory_order_acquire)) return false;
    Faults& faults = State();
    std::lock_guard<std::mutex> lock(faults.lock);
    if (!Deliver(faults.allocation)) return false;
    g_allocationArmed.store(faults.allocation.armed);
    g_faultHit.store(true);
    return true;
}

}  // namespace hostwin::detail

namespace hostwin {

using detail::State;

void FailCall(const char* function, unsigned nth, bool persistent) {
    detail::Faults& faults = State();
    std::lock_guard<std::mutex> lock(faults.lock);
    detail::CallOf(faults, function).fault = {nth != 0, persistent, nth, 0};
    detail::g_faultHit.store(false);
}

void FailAllocation(unsigned nth, bool persistent) {
    detail::Faults& faults = State();
    std::lock_guard<std::mutex> lock(faults.lock);
    faults.allocation = {nth != 0, persistent, nth, 0};
    detail::g_allocationArmed.store(nth != 0);
    detail::g_faultHit.store(false);
}

bool FaultHit() { return detail::g_faultHit.load(); }

void ClearFaults() {
    detail::Faults& faults = State();
    std::lock_guard<std::mutex> lock(faults.lock);
    for (auto& entry : faults.calls) entry.second.fault = {};
    faults.allocation = {};
    detail::g_allocationArmed.store(false);
    detail::g_faultHit.store(false);
}

unsigned CallCount(const char* function) {
    detail::Faults& faults = State();
    std::lock_guard<std::mutex> lock(faults.lock);
    detail::PlatformAllocations platform;  // the key's string is the layer's
    const auto found = faults.calls.find(function != nullptr ? function : "");
    return found != faults.calls.end() ? found->second.count : 0;
}

void ResetCounts() {
    detail::Faults& faults = State();
    std::lock_guard<std::mutex> lock(faults.lock);
    for (auto& entry : faults.calls) entry.second.count = 0;
}

size_t OpenKeyCount() {
    const long open = detail::g_openKeys.load();
    return open > 0 ? static_cast<size_t>(open) : 0;
}

void ResetControls() {
    ClearFaults();
    ResetCounts();
    SetTimeScale(1);
    SetNamedSections(false);
}

}  // namespace hostwin
