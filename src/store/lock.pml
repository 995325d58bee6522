/*
 * The store lock's protocol (lock.cpp, lock_records.cpp), for spin.
 *
 * Shared state: the lock word (the holder's record and the waiters bit), the
 * per-thread records (the thread's handle, which is also the claim; retired;
 * the record it watches; waiting; its own auto-reset wake event) and the
 * thread handles (signalled when the thread ends, closed by the sweep).
 * Processes: NW worker threads, one of which lives twice (a later thread that
 * may get a freed record again), and a sweeper thread that takes the lock and
 * gives back the records of ended threads.  A killer ends up to KILLS of them,
 * each at any step (the `unless` below: an ended thread takes no further
 * step, and its handle is signalled at once).
 *
 * Each step carries the label that lock.cpp names in a comment.  Proved
 * (exhaustive search, safety mode):
 *   - at most one live thread holds the lock (assert in the held section);
 *   - a lock given back is taken by a live waiter: no live waiter is ever
 *     left blocked (an invalid end state: every other thread has finished or
 *     is parked alive), and a waiter looks at the same lock word at most
 *     MAXLOOKS times (assert), so it is never left spinning either;
 *   - no record is freed or claimed again while the lock word names it or a
 *     live waiter has committed to wait on it (asserts at the free and the
 *     claim);
 *   - no handle is waited on after it was closed, and none is closed while a
 *     live thread waits on it (asserts at the wait and the close).
 * Timeouts are not modelled: a wait ends only by the event or the holder's
 * end, so a lost wake-up shows as a waiter blocked for good.
 *
 * The code's old order, for the record (each must fail):
 *   -DOLD_SCAN  the sweep runs without the lock and tests "not the holder"
 *               before "ended" (a thread can take the lock in between and be
 *               ended: its record is freed while the lock word names it);
 *   -DOLD_WAKE  one shared auto-reset event with a waiter count: a give-back
 *               wakes one waiter, which may be ended before it looks again,
 *               and the others keep watching a holder that lives on.
 */

#ifndef NW
#define NW 3
#endif
#ifndef KILLS
#define KILLS 2
#endif
#define NP (NW + 1)          /* the workers and the sweeper */
#ifndef LIVES0
#define LIVES0 1             /* 2: worker 0 ends and a later thread follows it */
#endif

#define SWEEPER NW
#define NREC (NP + LIVES0 - 1) /* as many as thread lives */
#define NONE 255
#define MAXLOOKS 4

/* The lock word: 0 when free, else 2 * (record + 1) plus the waiters bit. */
byte L = 0;
#define OWNER(w) ((w) / 2 - 1)
#define NAMES(w, r) ((w) != 0 && OWNER(w) == (r))
#define WORD(r) (2 * ((r) + 1))

/* The records. */
byte recThread[NREC];        /* the thread's handle; NONE while free */
bit recRetired[NREC];
byte recWatching[NREC];      /* the record whose thread it waits on, or NONE */
bit recWaiting[NREC];
bit recEvent[NREC];          /* its wake event, auto-reset */
bit evOpen[NREC];            /* the event exists: made at the first take, closed when the record is freed */

/* The thread handles, one per thread life. */
#define NH (NP + LIVES0)     /* one handle per thread life: me, then NP + me */
bit ended[NH];
bit closed[NH];

/* Ghost state for the assertions. */
bit killed[NP];
bit alive[NP];
byte handleOf[NP];
bit inHeld[NP];
byte committed[NP];          /* the record it has committed to wait on */
byte waitsOn[NP];            /* the handle it is blocked on */
byte kills = 0;

/* No live thread other than `me` has v in arr. */
#define NO_LIVE(arr, v, me) \
    k = 0; \
    do \
    :: k < NP -> assert(k == me || arr[k] != v || killed[k]); k++ \
    :: else -> break \
    od; \
    k = 0

#ifdef OLD_WAKE
#define TAKEN_OVER(r) WORD(r)
#else
#define TAKEN_OVER(r) (WORD(r) + 1)   /* others may wait: keep the bit */
#endif

#ifdef OLD_WAKE
byte waiters = 0;
bit wake = 0;
#endif

inline Claim(r, h) {
    /* claim: the walk from the first record, and a compare-and-swap of the
       first free record's handle from null to the thread's own.  The code
       makes a record from the heap when none is free; here a thread that
       finds none stops at an end label (there are as many records as
       thread lives, so only a life whose record was not yet swept meets it). */
    atomic {
        r = 0;
        do
        :: r < NREC && recThread[r] != NONE -> r++
        :: r < NREC && recThread[r] == NONE -> recThread[r] = h; evOpen[r] = 1; break
        :: r == NREC -> (false)             /* none free (see above) */
        od
    };
    d_step {
        assert(!NAMES(L, r) && !recRetired[r] && recWatching[r] == NONE && !recWaiting[r]);
        NO_LIVE(committed, r, NONE)
    }
}

inline Held(me) {
    d_step { NO_LIVE(inHeld, 1, me); inHeld[me] = 1 }
}

/* WaitForMultipleObjects({holder's handle, own event}): the holder's end
   first, as the lowest index wins. */
inline Wait(me, r, hh, outcome) {
#ifdef OLD_WAKE
    atomic { (ended[hh] || wake) ->
             if :: ended[hh] -> outcome = 1 :: else -> wake = 0; outcome = 0 fi;
             waitsOn[me] = NONE }
#else
    atomic { (ended[hh] || recEvent[r]) ->
             if :: ended[hh] -> outcome = 1 :: else -> recEvent[r] = 0; outcome = 0 fi;
             waitsOn[me] = NONE }
#endif
}

inline GiveBack(me, r) {
#ifdef OLD_WAKE
    atomic { inHeld[me] = 0; L = 0 };               /* give: */
    if :: waiters > 0 -> wake = 1 :: else -> skip fi  /* give_wake: */
#else
    atomic { inHeld[me] = 0; old = L; L = 0 };      /* give: exchange */
    /* give_walk: each record is named in the giver's own watch before its
       event is looked at (the sweep frees no watched record, and clears a
       freed record's waiting mark first), then its event set if it waits. */
    if
    :: old % 2 == 1 ->
       q = 0;
       do
       :: q < NREC ->
          recWatching[r] = q;                       /* give_pin: */
          atomic { if :: recWaiting[q] -> assert(evOpen[q]); recEvent[q] = 1 :: else -> skip fi };  /* give_set: */
          q++
       :: else -> break
       od;
       atomic { recWatching[r] = NONE; q = 0 }
    :: else -> skip
    fi;
    old = 0
#endif
}

inline TakeContended(me, r) {
    looks = 0; seen = 0;
#ifdef OLD_WAKE
    waiters++; recWaiting[r] = 1;
#else
    recWaiting[r] = 1;                              /* wait_mark: */
#endif
    do
    :: atomic {                                     /* wait_look: */
           cur = L;
           if :: cur == seen -> looks++; assert(looks <= MAXLOOKS) :: else -> seen = cur; looks = 1 fi;
           holder = OWNER(cur)
       };
       if
       :: cur == 0 ->
          if
          :: atomic { L == 0 -> L = WORD(r) } -> break   /* wait_take: */
          :: else -> skip
          fi
       :: else ->
#ifndef OLD_WAKE
          if
          :: cur % 2 == 0 ->                        /* wait_announce: set the waiters bit */
             if
             :: atomic { L == cur -> L = cur + 1; cur = cur + 1 }
             :: else -> goto next
             fi
          :: else -> skip
          fi;
#endif
          recWatching[r] = holder;                  /* wait_watch: */
          if                                        /* wait_recheck: */
          :: atomic { L == cur -> committed[me] = holder }
          :: else -> goto unwatch
          fi;
          /* wait_handle: the handle is read, and counts as waited on from
             here (stricter than the code, which waits a step later) */
          atomic { hh = recThread[holder]; assert(hh != NONE && !closed[hh]); waitsOn[me] = hh };
          Wait(me, r, hh, outcome);                 /* wait_sleep: */
          if
          :: outcome == 1 ->                        /* wait_takeover: */
             if
             :: atomic { NAMES(L, holder) -> L = TAKEN_OVER(r); committed[me] = NONE } -> break
             :: else -> skip
             fi
          :: else -> skip
          fi;
unwatch:  atomic { recWatching[r] = NONE; committed[me] = NONE }  /* wait_unwatch: */
       fi;
next: skip
    od;
    atomic {                                        /* wait_done: */
        committed[me] = NONE; cur = 0; seen = 0; looks = 0; holder = 0; hh = 0; outcome = 0;
        recWatching[r] = NONE;
        recWaiting[r] = 0
    };
#ifdef OLD_WAKE
    waiters--;
    if :: waiters > 0 -> wake = 1 :: else -> skip fi
#else
    skip
#endif
}

inline Take(me, r) {
    if
    :: atomic { L == 0 -> L = WORD(r) }             /* take_fast: */
    :: else -> TakeContended(me, r)
    fi
}

/* Frees record q once no record watches it. */
inline FreeIfUnwatched(q) {
    /* sweep_watchers: one look at every record's watch.  Taken as one step:
       each watcher's announcement falls before or after the look at its own
       record, and either order is explored. */
    atomic {
        p = 0;
        do
        :: p < NREC && recWatching[p] == q -> break
        :: p < NREC && recWatching[p] != q -> p++
        :: else -> break
        od
    };
    if
    :: p < NREC -> skip                             /* watched: a later sweep frees it */
    :: else ->
       atomic {                                     /* sweep_free, sweep_release: */
           assert(!NAMES(L, q));
           NO_LIVE(committed, q, NONE);
           recRetired[q] = 0;
           evOpen[q] = 0; recEvent[q] = 0;          /* its event closed with it */
           hq = recThread[q]; recThread[q] = NONE
       };
       atomic {                                     /* sweep_close: */
           NO_LIVE(waitsOn, hq, NONE);
           closed[hq] = 1
       }
    fi;
    p = 0; hq = 0
}

/* The sweep: the caller holds the lock (in the old order it does not). */
inline Sweep(me, r) {
#ifdef OLD_SCAN
    q = 0;
    do
    :: q < NREC ->
       hq = recThread[q];
       if
       :: q != r && hq != NONE && !recRetired[q] ->
          if
          :: !NAMES(L, q) ->                        /* old: not the holder first, */
             assert(!closed[hq]);
             if
             :: ended[hq] ->                        /* then ended */
                recRetired[q] = 1; recWatching[q] = NONE; recWaiting[q] = 0;
                FreeIfUnwatched(q)
             :: else -> skip
             fi
          :: else -> skip
          fi
       :: else -> skip
       fi;
       q++
    :: else -> break
    od
#else
    /* sweep_look, sweep_ended, sweep_clear, over every record as one step.
       The sweeper holds the lock, so the word names none of the others; a
       record's handle, once there, stays until a sweep frees it, and
       "retired" and "ended" only ever become true meanwhile: a look at one
       record in the middle of other threads' steps sees what one of the two
       orders shows. */
    d_step {
        q = 0;
        do
        :: q < NREC ->
           hq = recThread[q];
           if
           :: q != r && hq != NONE ->
              assert(!closed[hq]);
              if
              :: !recRetired[q] && ended[hq] && !NAMES(L, q) -> recRetired[q] = 1
              :: else -> skip
              fi;
              if
              :: recRetired[q] -> recWatching[q] = NONE; recWaiting[q] = 0
              :: else -> skip
              fi
           :: else -> skip
           fi;
           q++
        :: else -> break
        od;
        q = 0; hq = 0
    };
    q = 0;
    do
    :: q < NREC ->
       if
       :: q != r && recThread[q] != NONE && recRetired[q] && !NAMES(L, q) -> FreeIfUnwatched(q)
       :: else -> skip
       fi;
       q++
    :: else -> break
    od
#endif
}

inline StartLife(me, h) {
    atomic { h = (handleOf[me] == NONE -> me : NP + me); handleOf[me] = h; killed[me] = 0; alive[me] = 1;
             committed[me] = NONE; waitsOn[me] = NONE; inHeld[me] = 0 }
}

inline EndLife(me, h) {
    atomic { ended[h] = 1; alive[me] = 0 }
}

proctype Worker(byte me; byte lives) {
    byte h, r, cur, seen, looks, holder, hh, outcome, old, q, p, hq, k;
    byte life = 0;
    do
    :: life < lives ->
       {
           StartLife(me, h);
end_claim:
           Claim(r, h);
           Take(me, r);
           Held(me);
           GiveBack(me, r);
           if
           :: recRetired[r] = 1                     /* detach: */
           :: life + 1 == lives -> goto end_parked   /* lives on */
           :: skip                                  /* ends without a detach */
           fi;
           EndLife(me, h)
       } unless { killed[me] };
       life++
    :: else -> break
    od;
    goto done;
end_parked:
    (false);
done: skip
}

proctype Sweeper() {
    byte me = SWEEPER;
    byte h, r, cur, seen, looks, holder, hh, outcome, old, q, p, hq, k;
    {
        StartLife(me, h);
end_claim:
        Claim(r, h);
#ifdef OLD_SCAN
        Sweep(me, r);
#else
        Take(me, r);
        Held(me);
        Sweep(me, r);
        GiveBack(me, r);
#endif
        EndLife(me, h)
    } unless { killed[me] }
}

#define KILL(v) \
    :: atomic { kills < KILLS && v < NP && alive[v] && !killed[v] -> \
                killed[v] = 1; ended[handleOf[v]] = 1; alive[v] = 0; kills++ }

active proctype Killer() {
end_kill:
    do
    KILL(0)
    KILL(1)
    KILL(2)
    KILL(3)
    od
}

init {
    byte i;
    atomic {
        i = 0;
        do
        :: i < NREC -> recThread[i] = NONE; recWatching[i] = NONE; i++
        :: else -> break
        od;
        i = 0;
        do
        :: i < NP -> committed[i] = NONE; waitsOn[i] = NONE; handleOf[i] = NONE; i++
        :: else -> break
        od;
        run Worker(0, LIVES0);
#if NW > 1
        run Worker(1, 1);
#endif
#if NW > 2
        run Worker(2, 1);
#endif
        run Sweeper()
    }
}
