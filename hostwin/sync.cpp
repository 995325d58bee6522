// Mutexes, events and the waits on them.
//
// A mutex is owned per thread and re-entrant; when its owner ends while it
// holds it, the mutex is abandoned and the next wait that takes it says so.
// The waits report the lowest signalled index and take (or reset) only the
// object that ended the wait, as the platform's wait-any does.
#include <algorithm>
#include <vector>

#include "internal.h"

namespace hostwin::detail {

namespace {

class Mutex;

// Every mutex that exists, so that a thread's end can abandon those it owns
// even when their handles are closed while another thread waits on them.
struct MutexList {
    std::mutex lock;  // a leaf: taken under LayerLock(), never the other way round
    std::vector<Mutex*> all;
};

MutexList& Mutexes() {
    static Immortal<MutexList> list;
    return list.get();
}

class Mutex : public Object {
public:
    Mutex() {
        MutexList& list = Mutexes();
        std::lock_guard<std::mutex> lock(list.lock);
        PlatformAllocations platform;
        list.all.push_back(this);
    }
    ~Mutex() override {
        MutexList& list = Mutexes();
        std::lock_guard<std::mutex> lock(list.lock);
        list.all.erase(std::find(list.all.begin(), list.all.end(), this));
    }

    bool Signalled(DWORD thread) const override { return owner_ == 0 || owner_ == thread; }

    bool Acquire(DWORD thread) override {
        if (owner_ == thread) {
            ++count_;
            return false;
        }
        owner_ = thread;
        count_ = 1;
        const bool wasAbandoned = abandoned_;
        abandoned_ = false;
        return wasAbandoned;
    }

    bool Release(DWORD thread) {
        if (owner_ != thread || owner_ == 0) return false;
        if (--count_ == 0) owner_ = 0;
        return true;
    }

    void Abandon(DWORD thread) {
        if (owner_ != thread) return;
        owner_ = 0;
        count_ = 0;
        abandoned_ = true;
    }

private:
    DWORD owner_ = 0;
    unsigned count_ = 0;
    bool abandoned_ = false;
};

class Event : public Object {
public:
    Event(bool manualReset, bool signalled) : manualReset_(manualReset), signalled_(signalled) {}

    bool Signalled(DWORD) const override { return signalled_; }

    bool Acquire(DWORD) override {
        if (!manualReset_) signalled_ = false;
        return false;
    }

    void Set(bool signalled) { signalled_ = signalled; }

private:
    bool manualReset_;
    bool signalled_;
};

BOOL SetEventState(HANDLE handle, bool signalled, const char* function) {
    if (CallFails(function)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(LayerLock());
    const std::shared_ptr<Event> event = LookupAs<Event>(handle);
    if (event == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    event->Set(signalled);
    if (signalled) LayerChanged().notify_all();
    return TRUE;
}

// The lowest index whose object would end a wait by `thread`, or `count`.
DWORD FirstSignalled(const std::vector<std::shared_ptr<Object>>& objects, DWORD thread) {
    for (DWORD i = 0; i < objects.size(); ++i) {
        if (objects[i]->Signalled(thread)) return i;
    }
    return static_cast<DWORD>(objects.size());
}

// Threads whose waits are held (hostwin::HoldWaits), and those held now.
// Under LayerLock().
struct HeldWaits {
    std::vector<DWORD> holding;
    std::vector<DWORD> heldNow;
};

HeldWaits& Held() {
    static Immortal<HeldWaits> held;
    return held.get();
}

bool Contains(const std::vector<DWORD>& ids, DWORD id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

void Remove(std::vector<DWORD>& ids, DWORD id) { ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end()); }

// A wait with a time-out by a thread whose waits are held stays here, before
// it looks at its objects, until the hold is lifted.
void PassHold(std::unique_lock<std::mutex>& lock, DWORD thread, DWORD milliseconds) {
    if (milliseconds == 0 || !Contains(Held().holding, thread)) return;
    {
        PlatformAllocations platform;
        Held().heldNow.push_back(thread);
    }
    LayerChanged().notify_all();
    BlockUntil(lock, [&] { return !Contains(Held().holding, thread); }, INFINITE);
    Remove(Held().heldNow, thread);
}

// The wait-any behind the wait functions, after their own fault checks; with
// `wakeOnSends` a send waiting for one of the thread's windows ends it too,
// with WAIT_OBJECT_0 + count.
DWORD WaitAnyOf(DWORD count, const HANDLE* handles, DWORD milliseconds, bool wakeOnSends = false) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    const DWORD thread = CurrentThread();
    PlatformAllocations platform;
    // Held for the whole wait: a handle closed meanwhile leaves its object
    // waitable, as on the platform.
    std::vector<std::shared_ptr<Object>> objects;
    std::unique_lock<std::mutex> lock(LayerLock());
    for (DWORD i = 0; i < count; ++i) {
        objects.push_back(Lookup(handles[i]));
        if (objects.back() == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    PassHold(lock, thread, milliseconds);
    DWORD index = count;
    bool sendWaiting = false;
    const bool ended = BlockUntil(
        lock,
        [&] {
            if ((index = FirstSignalled(objects, thread)) < count) return true;
            sendWaiting = wakeOnSends && SendWaitsForThread(thread);
            return sendWaiting;
        },
        milliseconds);
    if (!ended) return WAIT_TIMEOUT;
    if (index == count) return WAIT_OBJECT_0 + count;  // a send waits
    const bool abandoned = objects[index]->Acquire(thread);
    return (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + index;
}

}  // namespace

void AbandonMutexesOf(DWORD thread) {
    MutexList& list = Mutexes();
    std::lock_guard<std::mutex> lock(list.lock);
    for (Mutex* mutex : list.all) mutex->Abandon(thread);
}

}  // namespace hostwin::detail

using namespace hostwin::detail;

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCSTR name) {
    if (CallFails("CreateMutexA")) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    const DWORD thread = CurrentThread();
    std::lock_guard<std::mutex> lock(LayerLock());
    if (name != nullptr) {
        DWORD error = ERROR_SUCCESS;
        const HANDLE existing = HandleToNamed<Mutex>(name, &error);
        if (existing != nullptr || error != ERROR_SUCCESS) {
            SetLastError(error);  // an existing mutex is opened, not taken
            return existing;
        }
    }
    PlatformAllocations platform;
    auto mutex = std::make_shared<Mutex>();
    if (initialOwner) mutex->Acquire(thread);
    if (name != nullptr) AddNamedLocked(name, mutex);
    SetLastError(ERROR_SUCCESS);
    return Insert(std::move(mutex));
}

HANDLE OpenMutexA(DWORD, BOOL, LPCSTR name) { return OpenNamed<Mutex>(name, "OpenMutexA"); }

BOOL ReleaseMutex(HANDLE handle) {
    if (CallFails("ReleaseMutex")) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    const DWORD thread = CurrentThread();
    std::lock_guard<std::mutex> lock(LayerLock());
    const std::shared_ptr<Mutex> mutex = LookupAs<Mutex>(handle);
    if (mutex == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!mutex->Release(thread)) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    LayerChanged().notify_all();
    return TRUE;
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
    if (CallFails("CreateEventA")) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(LayerLock());
    if (name != nullptr) {
        DWORD error = ERROR_SUCCESS;
        const HANDLE existing = HandleToNamed<Event>(name, &error);
        if (existing != nullptr || error != ERROR_SUCCESS) {
            SetLastError(error);  // an existing event keeps its kind and state
            return existing;
        }
    }
    PlatformAllocations platform;
    auto event = std::make_shared<Event>(manualReset != FALSE, initialState != FALSE);
    if (name != nullptr) AddNamedLocked(name, event);
    SetLastError(ERROR_SUCCESS);
    return Insert(std::move(event));
}

HANDLE OpenEventA(DWORD, BOOL, LPCSTR name) { return OpenNamed<Event>(name, "OpenEventA"); }

bool hostwin::detail::SignalEventLocked(HANDLE handle) {
    const std::shared_ptr<Event> event = LookupAs<Event>(handle);
    if (event == nullptr) return false;
    event->Set(true);
    LayerChanged().notify_all();
    return true;
}

BOOL SetEvent(HANDLE event) { return SetEventState(event, true, "SetEvent"); }

BOOL ResetEvent(HANDLE event) { return SetEventState(event, false, "ResetEvent"); }

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    if (CallFails("WaitForMultipleObjects")) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    if (waitAll) {  // not provided: the library waits for any one object only
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    return WaitAnyOf(count, handles, milliseconds);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    if (CallFails("WaitForSingleObject")) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return WaitAnyOf(1, &handle, milliseconds);
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                                DWORD wakeMask) {
    if (CallFails("MsgWaitForMultipleObjects")) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    if (waitAll) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    return WaitAnyOf(count, handles, milliseconds, (wakeMask & QS_SENDMESSAGE) != 0);
}

namespace hostwin {

void HoldWaits(unsigned thread, bool hold) {
    std::lock_guard<std::mutex> lock(LayerLock());
    PlatformAllocations platform;
    Remove(Held().holding, thread);
    if (hold) Held().holding.push_back(thread);
    LayerChanged().notify_all();
}

bool WaitForHeldWait(unsigned thread, unsigned milliseconds) {
    std::unique_lock<std::mutex> lock(LayerLock());
    bool finite = false;
    const auto deadline = Deadline(milliseconds, &finite);
    return LayerChanged().wait_until(lock, deadline, [&] { return Contains(Held().heldNow, thread); });
}

}  // namespace hostwin
