// The one blocking loop of the layer, shared by every call that waits.
#pragma once

namespace hostwin::detail {

template <class Ready>
bool BlockUntil(std::unique_lock<std::mutex>& lock, Ready ready, DWORD milliseconds) {
    bool finite = false;
    const std::chrono::steady_clock::time_point deadline = Deadline(milliseconds, &finite);
    for (;;) {
        // A pending TerminateThread ends the thread here, before the wait can
        // acquire anything.
        TerminationPoint(lock);
        if (ready()) return true;
        if (!finite) {
            LayerChanged().wait(lock);
        } else if (LayerChanged().wait_until(lock, deadline) == std::cv_status::timeout) {
            TerminationPoint(lock);
            return ready();
        }
    }
}

}  // namespace hostwin::detail
