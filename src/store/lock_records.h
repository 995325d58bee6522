// The store lock's per-thread records, shared by the lock word and waiting
// (lock.cpp) and the records' own life (lock_records.cpp).  lock.pml beside
// them is the model of the protocol; the comments name its labels.
#pragma once

#include <atomic>
#include <cstdint>

#include "../common/types.h"

// One thread's part in the lock.  A record is claimed by a compare-and-swap
// of `thread` from null to a handle to the thread, in one step, so that a
// thread ended anywhere leaves either a free record or one whose handle shows
// its end.  Records are never deleted before the module's unload: any of them
// may be read at any time, which is what lets a waiter name a record and then
// check that it is still the one it meant.
struct alignas(8) ThreadRecord {
    std::atomic<HANDLE> thread{nullptr};           // null while free; else the thread's handle
    std::atomic<DWORD> threadId{0};                // its id, for finding it without a thread-local slot
    std::atomic<bool> retired{false};              // its thread is gone or going: the next sweep frees it
    std::atomic<ThreadRecord*> watching{nullptr};  // the holder whose handle this thread waits on
    std::atomic<bool> waiting{false};              // in a contended take: a give-back sets `wake`
    std::atomic<HANDLE> wake{nullptr};             // auto-reset event; closed by the sweep that frees it
    ThreadRecord* nextMade = nullptr;              // the heap's records, newest first; fixed once published
};

// Every record, the reserve first: FirstRecord(), then NextRecord() until null.
ThreadRecord* FirstRecord();
ThreadRecord* NextRecord(ThreadRecord* record);

// The calling thread's record, or null before its first take: through the
// thread-local slot, or by the thread's id among the records when the process
// had no slot to give.
ThreadRecord* OwnRecord();
// A record for the calling thread, with its handle and wake event, made or
// completed; null when the handle, the record or the event cannot be had.
// `sweepDue` is set when the pool had to grow and records of ended threads
// may be waiting to be given back.
ThreadRecord* PrepareOwnRecord(bool* sweepDue);
// The calling thread is ending: its record is no longer found and is given
// back by the next sweep.
void RetireOwnRecord(ThreadRecord* mine);
// Gives back the records of threads that have ended (or retired), apart from
// the holder's and any that a waiter watches.  The caller holds the lock with
// `mine`: so there is one sweep at a time.
void SweepEndedRecords(ThreadRecord* mine, const std::atomic<uintptr_t>& word);
// Closes every record's handles and frees the heap's records; unload only.
void CloseRecords();

// The record that a lock word names, the waiters bit put aside.
constexpr uintptr_t kWaitersBit = 1;
inline ThreadRecord* HolderOf(uintptr_t word) { return reinterpret_cast<ThreadRecord*>(word & ~kWaitersBit); }
inline uintptr_t WordOf(ThreadRecord* record) { return reinterpret_cast<uintptr_t>(record); }

// Keeps the thread's last error across a scope: the lock's own platform calls
// never change what the caller of a store operation reads afterwards.
class KeepLastError {
public:
    KeepLastError() : error_(GetLastError()) {}
    ~KeepLastError() { SetLastError(error_); }
    KeepLastError(const KeepLastError&) = delete;
    KeepLastError& operator=(const KeepLastError&) = delete;

private:
    DWORD error_;
};
