// The host layer's windows and SendMessageTimeoutA (hostwin/window.h).  A
// send queues the message on the window and waits, under the layer's time-out
// and termination rules, until the window's thread has answered it.
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <thread>

#include <hostwin/window.h>

#include "internal.h"

namespace hostwin {
namespace {

enum class SendState { kQueued, kTaken, kAnswered, kFailed };

struct Send {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD sender;
    SendState state;
    LRESULT reply;
    std::function<void()> task;  // set for work that RunOnThread queued: no message
};

// Handlers of sent messages that the calling thread is running, nested ones
// included; InSendMessage reads it.
thread_local unsigned t_handlersRunning = 0;

struct Window {
    HWND handle = nullptr;
    std::deque<std::shared_ptr<Send>> queue;
    std::vector<window::Message> taken;
    std::shared_ptr<window::Handler> handler;
    bool holding = false;
    unsigned delayMs = 0;
    bool destroyed = false;
    DWORD threadId = 0;  // the layer's id of the window's thread, set as it starts
    std::thread thread;
};

struct Windows {
    std::map<HWND, std::shared_ptr<Window>> all;
    uintptr_t next = 1;
};

// Under LayerLock().
Windows& Registry() {
    // Never destroyed: it outlives the threads that may still send.
    static Windows* windows = [] {
        detail::PlatformAllocations platform;
        return new Windows();
    }();
    return *windows;
}

// The hooks set, by handle, with the thread whose sends they see.  Under
// LayerLock().
struct Hook {
    DWORD thread;
    HOOKPROC procedure;
};
std::map<uintptr_t, Hook>& Hooks() {
    static std::map<uintptr_t, Hook>* hooks = [] {
        detail::PlatformAllocations platform;
        return new std::map<uintptr_t, Hook>();
    }();
    return *hooks;
}
uintptr_t g_nextHook = 1;

std::shared_ptr<Window> Find(HWND handle) {
    auto it = Registry().all.find(handle);
    return it == Registry().all.end() ? nullptr : it->second;
}

// The record of a message taken.  The layer's own allocations are the
// platform's: never failed by FailAllocation(), never counted as live.
void Record(Window& window, const Send& send) {
    window::Message message{};
    message.message = send.message;
    message.wParam = send.wParam;
    message.lParam = send.lParam;
    message.sender = send.sender;
    message.hasRecord = send.message == WM_DEVICECHANGE && send.lParam != 0;
    if (message.hasRecord) std::memcpy(message.record, reinterpret_cast<const void*>(send.lParam), sizeof message.record);
    detail::PlatformAllocations platform;
    window.taken.push_back(message);
}

// Takes the first send queued on the window (not a task), runs the handler
// without the layer lock, waits the answer delay and answers.  Under the
// layer lock; false when no send is queued.
bool DeliverOne(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Window>& window) {
    auto it = window->queue.begin();
    while (it != window->queue.end() && (*it)->task) ++it;
    if (it == window->queue.end()) return false;
    std::shared_ptr<Send> send = *it;
    window->queue.erase(it);
    send->state = SendState::kTaken;
    Record(*window, *send);
    const std::shared_ptr<window::Handler> handler = window->handler;
    const unsigned delayMs = window->delayMs;
    std::vector<HOOKPROC> hooks;
    {
        detail::PlatformAllocations platform;
        for (const auto& entry : Hooks()) {
            if (entry.second.thread == window->threadId) hooks.push_back(entry.second.procedure);
        }
    }
    detail::LayerChanged().notify_all();

    lock.unlock();
    CWPSTRUCT seen{send->lParam, send->wParam, send->message, window->handle};
    for (HOOKPROC hook : hooks) hook(HC_ACTION, 0, reinterpret_cast<LPARAM>(&seen));
    ++t_handlersRunning;
    const LRESULT reply = handler ? (*handler)(window->handle, send->message, send->wParam, send->lParam) : 0;
    --t_handlersRunning;
    lock.lock();
    if (delayMs != 0) {
        bool finite = false;
        const auto deadline = detail::Deadline(delayMs, &finite);
        detail::LayerChanged().wait_until(lock, deadline, [&] { return window->destroyed; });
    }
    send->reply = reply;
    send->state = SendState::kAnswered;
    detail::LayerChanged().notify_all();
    return true;
}

// Whether a send waits for a window of `thread` that takes messages.  Under
// the layer lock.
bool SendWaitsFor(DWORD thread) {
    for (const auto& entry : Registry().all) {
        const Window& window = *entry.second;
        if (window.threadId != thread || window.holding || window.destroyed) continue;
        for (const auto& send : window.queue) {
            if (!send->task) return true;
        }
    }
    return false;
}

// The window's thread: takes one message (or task) at a time while not
// holding and runs it.
void Serve(std::shared_ptr<Window> window) {
    const DWORD self = detail::CurrentThread();
    std::unique_lock<std::mutex> lock(detail::LayerLock());
    window->threadId = self;
    detail::LayerChanged().notify_all();
    for (;;) {
        detail::LayerChanged().wait(lock, [&] { return window->destroyed || (!window->holding && !window->queue.empty()); });
        if (window->destroyed) return;
        if (window->queue.front()->task) {
            std::shared_ptr<Send> item = window->queue.front();
            window->queue.pop_front();
            detail::LayerChanged().notify_all();
            lock.unlock();
            item->task();
            lock.lock();
            continue;
        }
        DeliverOne(lock, window);
    }
}

template <class Ready>
bool WaitFor(Ready ready, unsigned milliseconds) {
    std::unique_lock<std::mutex> lock(detail::LayerLock());
    bool finite = false;
    const auto deadline = detail::Deadline(milliseconds, &finite);
    if (!finite) {
        detail::LayerChanged().wait(lock, ready);
        return true;
    }
    return detail::LayerChanged().wait_until(lock, deadline, ready);
}

}  // namespace

namespace window {

HWND Create() {
    detail::PlatformAllocations platform;
    auto window = std::make_shared<Window>();
    std::unique_lock<std::mutex> lock(detail::LayerLock());
    window->handle = reinterpret_cast<HWND>(0x10000 + 0x10 * Registry().next++);
    Registry().all[window->handle] = window;
    window->thread = std::thread(Serve, window);
    // Its thread is known before anyone can ask whose window it is.
    detail::LayerChanged().wait(lock, [&] { return window->threadId != 0; });
    return window->handle;
}

bool Destroy(HWND handle) {
    std::shared_ptr<Window> window;
    {
        std::lock_guard<std::mutex> lock(detail::LayerLock());
        window = Find(handle);
        if (window == nullptr) return false;
        Registry().all.erase(handle);
        window->destroyed = true;
        for (const auto& send : window->queue) send->state = SendState::kFailed;
        window->queue.clear();
        detail::LayerChanged().notify_all();
    }
    window->thread.join();
    return true;
}

void DestroyAll() {
    std::vector<HWND> handles;
    {
        std::lock_guard<std::mutex> lock(detail::LayerLock());
        for (const auto& entry : Registry().all) handles.push_back(entry.first);
    }
    for (HWND handle : handles) Destroy(handle);
}

void SetHandler(HWND handle, Handler handler) {
    detail::PlatformAllocations platform;
    auto shared = handler ? std::make_shared<Handler>(std::move(handler)) : nullptr;
    std::lock_guard<std::mutex> lock(detail::LayerLock());
    if (auto window = Find(handle)) window->handler = shared;
}

void SetHolding(HWND handle, bool holding) {
    std::lock_guard<std::mutex> lock(detail::LayerLock());
    if (auto window = Find(handle)) window->holding = holding;
    detail::LayerChanged().notify_all();
}

void SetAnswerDelay(HWND handle, unsigned milliseconds) {
    std::lock_guard<std::mutex> lock(detail::LayerLock());
    if (auto window = Find(handle)) window->delayMs = milliseconds;
}

std::vector<Message> Messages(HWND handle) {
    std::lock_guard<std::mutex> lock(detail::LayerLock());
    auto window = Find(handle);
    return window ? window->taken : std::vector<Message>();
}

bool WaitForMessages(HWND handle, size_t count, unsigned milliseconds) {
    return WaitFor(
        [&] {
            auto window = Find(handle);
            return window != nullptr && window->taken.size() >= count;
        },
        milliseconds);
}

// Sends (not tasks) queued on the window.  Under the layer lock.
size_t QueuedSends(const Window& window) {
    size_t count = 0;
    for (const auto& send : window.queue) count += send->task ? 0 : 1;
    return count;
}

size_t WaitingSends(HWND handle) {
    std::lock_guard<std::mutex> lock(detail::LayerLock());
    auto window = Find(handle);
    return window ? QueuedSends(*window) : 0;
}

bool RunOnThread(HWND handle, std::function<void()> task) {
    detail::PlatformAllocations platform;
    auto item = std::make_shared<Send>(Send{0, 0, 0, 0, SendState::kQueued, 0, std::move(task)});
    std::lock_guard<std::mutex> lock(detail::LayerLock());
    auto window = Find(handle);
    if (window == nullptr) return false;
    window->queue.push_back(item);
    detail::LayerChanged().notify_all();
    return true;
}

bool WaitForWaitingSends(HWND handle, size_t count, unsigned milliseconds) {
    return WaitFor(
        [&] {
            auto window = Find(handle);
            return window != nullptr && QueuedSends(*window) == count;
        },
        milliseconds);
}

}  // namespace window
}  // namespace hostwin

using namespace hostwin;

LRESULT SendMessageTimeoutA(HWND handle, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeout,
                            PDWORD_PTR result) {
    (void)flags;  // SMTO_NORMAL: the sender waits for the answer or the time-out
    if (detail::CallFails("SendMessageTimeoutA")) return 0;
    detail::CurrentThread();  // the thread's record exists before the lock is taken
    std::unique_lock<std::mutex> lock(detail::LayerLock());
    detail::TerminationPoint(lock);
    std::shared_ptr<Window> window = Find(handle);
    DWORD error = ERROR_SUCCESS;
    std::shared_ptr<Send> send;
    if (window == nullptr) {
        error = ERROR_INVALID_WINDOW_HANDLE;
    } else {
        detail::PlatformAllocations platform;
        send = std::make_shared<Send>(
            Send{message, wParam, lParam, detail::CurrentThread(), SendState::kQueued, 0, nullptr});
        window->queue.push_back(send);
    }
    if (error == ERROR_SUCCESS) {
        detail::LayerChanged().notify_all();
        const bool ended = detail::BlockUntil(
            lock, [&] { return send->state == SendState::kAnswered || send->state == SendState::kFailed; }, timeout);
        if (!ended) {
            // Withdrawn when the window has not taken it yet; a message already
            // taken is answered into a send that nobody reads.
            for (auto it = window->queue.begin(); it != window->queue.end(); ++it) {
                if (*it == send) {
                    window->queue.erase(it);
                    detail::LayerChanged().notify_all();
                    break;
                }
            }
            error = ERROR_TIMEOUT;
        } else if (send->state == SendState::kFailed) {
            error = ERROR_INVALID_WINDOW_HANDLE;
        } else if (result != nullptr) {
            *result = static_cast<DWORD_PTR>(send->reply);
        }
    }
    lock.unlock();
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return 0;
    }
    return 1;
}

namespace hostwin::detail {
bool SendWaitsForThread(DWORD thread) { return SendWaitsFor(thread); }
}  // namespace hostwin::detail

DWORD GetWindowThreadProcessId(HWND handle, LPDWORD processId) {
    if (detail::CallFails("GetWindowThreadProcessId")) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    std::lock_guard<std::mutex> lock(detail::LayerLock());
    auto window = Find(handle);
    if (window == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (processId != nullptr) *processId = 1;
    return window->threadId;
}

BOOL InSendMessage() {
    detail::CountCall("InSendMessage");
    return t_handlersRunning > 0 ? TRUE : FALSE;
}

BOOL PeekMessageA(LPMSG, HWND, UINT, UINT, UINT) {
    detail::CountCall("PeekMessageA");
    const DWORD self = detail::CurrentThread();
    std::unique_lock<std::mutex> lock(detail::LayerLock());
    detail::TerminationPoint(lock);
    for (bool delivered = true; delivered;) {
        delivered = false;
        std::vector<std::shared_ptr<Window>> mine;
        {
            detail::PlatformAllocations platform;
            for (const auto& entry : Registry().all) {
                if (entry.second->threadId == self && !entry.second->holding) mine.push_back(entry.second);
            }
        }
        for (const auto& window : mine) {
            if (!window->destroyed && !window->holding && DeliverOne(lock, window)) delivered = true;
        }
    }
    return FALSE;
}

HHOOK SetWindowsHookExA(int kind, HOOKPROC procedure, HINSTANCE, DWORD thread) {
    if (detail::CallFails("SetWindowsHookExA")) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (kind != WH_CALLWNDPROC || procedure == nullptr || thread == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(detail::LayerLock());
    detail::PlatformAllocations platform;
    const uintptr_t handle = g_nextHook++;
    Hooks()[handle] = Hook{thread, procedure};
    return reinterpret_cast<HHOOK>(handle);
}

BOOL UnhookWindowsHookEx(HHOOK hook) {
    if (detail::CallFails("UnhookWindowsHookEx")) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(detail::LayerLock());
    if (Hooks().erase(reinterpret_cast<uintptr_t>(hook)) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

LRESULT CallNextHookEx(HHOOK, int, WPARAM, LPARAM) {
    detail::CountCall("CallNextHookEx");
    return 0;
}
