/*
 * The store lock's protocol (lock.cpp, lock_records.cpp), for spin.
 *
 * Shared state: the lock word (the holder's record and the waiters bit), the
 * per-thread records (the thread's handle, which is also the claim; retired;
 * the record it watches; waiting; its own auto-reset wake event) and the
 * thread handles (signalled when the thread ends, closed by the sweep).
 * Processes: NW worker threads that each take the lock once and give it back
 * (worker 0 lives twice with -DLIVES0=2: a later thread that may get a freed
 * record again), and a sweeper thread that takes the lock, gives back the
 * records of ended threads under it and gives the lock back.  A killer ends
 * up to KILLS of these threads, each at any step: an ended thread takes no
 * further step, and its handle is signalled at once.
 *
 * Each step carries the label that lock.cpp and lock_records.cpp name in a
 * comment.  Proved (exhaustive search, safety mode):
 *   - at most one live thread holds the lock (assert at every take);
 *   - a lock given back is taken by a live waiter: no live waiter is ever
 *     left blocked (an invalid end state: every other thread has finished or
 *     is parked alive), and a waiter looks at the same lock word at most
 *     MAXLOOKS times (assert), so it is never left spinning either;
 *   - no record is freed or claimed again while the lock word names it or a
 *     live waiter has committed to wait on it (asserts at the free and the
 *     claim);
 *   - no thread handle is waited on after it was closed, and none is closed
 *     while a live thread waits on it (asserts at the wait and the close);
 *   - no wake event is set after the sweep closed it: a give-back that has
 *     read a record's event has it open until it has set it (asserts at the
 *     set and at the free).
 * Timeouts are not modelled: a wait ends only by the event or the holder's
 * end, so a lost wake-up shows as a waiter blocked for good.  Each run makes
 * 0 to KILLS kills, chosen at its start (see the killer), so that a blocked
 * waiter shows as an end state whatever kills the budget still allows.
 * The kill is a rendezvous in an escape, for which spin cannot vouch for its
 * partial-order reduction: the verifier is compiled with -DNOREDUCE.
 *
 * Configurations (cmake/host.cmake runs them):
 *   -DNW=3 -DKILLS=1 -DONE_STEP_SET  three workers and the sweeper, any one
 *               of the four ended at any step (two kills with three workers
 *               are beyond what a test run can afford);
 *   -DNW=2 -DKILLS=2                 two workers and the sweeper, any two
 *               ended, every step as the code has it;
 *   -DNW=2 -DLIVES0=2 -DKILLS=1      record reuse: worker 0's first life
 *               ends and its second claims a record again, with a worker and
 *               the sweeper beside it, any one of them ended;
 *   -DNW=1 -DLIVES0=2 -DKILLS=2      the same with one worker, any two ended.
 *
 * How the search is kept small, each step argued where it is used:
 *   - a kill is a rendezvous from the killer to its victim's escape, so the
 *     kill and the victim's stop are one transition (no state in which the
 *     victim is marked ended but still about to stop), and the escape puts
 *     the victim's local variables back to their first values (a dead thread
 *     leaves only shared state behind);
 *   - each step is one atomic block that does one access to shared state the
 *     others race with, with the local work before and after it and the
 *     branch on what it read folded in (a branch is taken by guards on the
 *     value read in the same step); local variables are reset where a phase
 *     ends;
 *   - where the model takes two of the code's accesses as one step
 *     (wait_recheck with wait_handle, give_set's two loads, the sweep's test
 *     of the next record), nothing another thread does can fall between them
 *     with an effect; each says why;
 *   - workers alike start in the order of their numbers (MAY_START, argued
 *     there);
 *   - with -DONE_STEP_SET, a give-back sets each waiting record's event in
 *     one step, without the pin (argued at GiveBack); the other
 *     configurations check the pin.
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
#define KILLS 1
#endif
#ifndef LIVES0
#define LIVES0 1             /* 2: worker 0 ends and a later thread follows it */
#endif
#define NP (NW + 1)          /* the workers and the sweeper */
#define SWEEPER NW
#define NREC (NP + LIVES0 - 1) /* as many as thread lives */
#define NH (NP + LIVES0)     /* one handle per thread life: me, then NP + me */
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
byte recWatching[NREC];      /* the record whose thread it waits on (or, giving back, pins), or NONE */
bit recWaiting[NREC];
bit recEvent[NREC];          /* its wake event, auto-reset */
bit evOpen[NREC];            /* the event exists: made at the claim, closed when the record is freed */

/* The thread handles, one per thread life. */
bit ended[NH];
bit closed[NH];

/* Ghost state for the assertions; a thread's entries are cleared when it is
   ended, so the assertions look at live threads only. */
bit alive[NP];
byte handleOf[NP];           /* the handle of its current (or last) life; NONE before its first */
bit inHeld[NP];
byte committed[NP];          /* the record it has committed to wait on */
byte waitsOn[NP];            /* the handle it is blocked on */
byte setting[NP];            /* the record whose event it has read and is about to set */
byte kills = 0;
byte budget = 0;             /* the kills of this run, 0 to KILLS, chosen at the start */
byte k = 0;                  /* scratch for the assertions' loops; 0 between steps */
chan kill[NP] = [0] of { bit };

#if NREC == 3
#define ANY_FREE (recThread[0] == NONE || recThread[1] == NONE || recThread[2] == NONE)
#define WATCHED(q) (recWatching[0] == (q) || recWatching[1] == (q) || recWatching[2] == (q))
#elif NREC == 4
#define ANY_FREE (recThread[0] == NONE || recThread[1] == NONE || recThread[2] == NONE || recThread[3] == NONE)
#define WATCHED(q) (recWatching[0] == (q) || recWatching[1] == (q) || recWatching[2] == (q) || \
                    recWatching[3] == (q))
#elif NREC == 5
#define ANY_FREE (recThread[0] == NONE || recThread[1] == NONE || recThread[2] == NONE || recThread[3] == NONE || \
                  recThread[4] == NONE)
#define WATCHED(q) (recWatching[0] == (q) || recWatching[1] == (q) || recWatching[2] == (q) || \
                    recWatching[3] == (q) || recWatching[4] == (q))
#else
#error "NW and LIVES0 give a record count the model does not spell out"
#endif

/* No live thread other than `me` has v in arr. */
#define NO_OTHER(arr, v, me) \
    k = 0; \
    do \
    :: k < NP -> assert(k == me || arr[k] != v); k++ \
    :: else -> break \
    od; \
    k = 0

/* At most one holder: checked at every take, in the step of the take. */
#define HELD(me) NO_OTHER(inHeld, 1, me); inHeld[me] = 1

#ifdef OLD_WAKE
#define TAKEN_OVER(r) WORD(r)
byte waiters = 0;
bit wake = 0;
#else
#define TAKEN_OVER(r) (WORD(r) + 1)   /* others may wait: keep the bit */
#endif

/* Workers alike start in the order of their numbers: worker i claims its
   first record only after worker i - 1 has claimed one.  Sound: the workers
   run the same code, their number only names their ghost entries, handle and
   kill channel, and they start alike, so renumbering the workers of any run
   by the order of their first steps gives a run of the model again, with the
   same shared state up to that renumbering and the same assertions failing;
   the renumbered run starts them in order.  With -DLIVES0=2 worker 0 is not
   like the others and only workers 1.. are ordered. */
#if LIVES0 == 1
#define MAY_START(me) ((me) == 0 || handleOf[(me) - 1] != NONE)
#else
#define MAY_START(me) ((me) <= 1 || handleOf[(me) - 1] != NONE)
#endif

/* claim: the first free record's handle swapped from null to the thread's
   own, which starts the thread's life (the ghost entries are the thread's
   alone).  The code walks the records with a compare-and-swap on each and
   makes a record from the heap when none is free; here the first record free
   at that instant is taken, and a thread that finds none waits at an end
   label (there are as many records as thread lives, so only a life whose
   record was not yet swept meets it).  The event is made with the claim: in
   the code it is made before the thread first marks itself waiting, which
   is when a give-back first looks at it. */
inline Claim(me, first) {
    atomic {
        first && ANY_FREE ->
        h = (handleOf[me] == NONE -> me : NP + me); handleOf[me] = h; alive[me] = 1;
        r = 0;
        do
        :: recThread[r] != NONE -> r++
        :: else -> break
        od;
        recThread[r] = h; evOpen[r] = 1;
        assert(!NAMES(L, r) && !recRetired[r] && recWatching[r] == NONE && !recWaiting[r]);
        NO_OTHER(committed, r, NONE)
    }
}

/* One look at the word: the same word seen again counts. */
inline Look(v) {
    cur = v;
    if
    :: cur == seen -> looks++; assert(looks <= MAXLOOKS)
    :: else -> seen = cur; looks = 1
    fi
}

inline TakeContended(me, r) {
#ifdef OLD_WAKE
    waiters++;
#endif
    recWaiting[r] = 1;                                  /* wait_mark */
wait_look:
    if                                                  /* wait_look: one read, branched on */
    :: atomic { L == 0 -> Look(0) } -> goto wait_take
#ifdef OLD_WAKE
    :: atomic { L != 0 -> Look(L); holder = OWNER(cur) } -> goto wait_watch
#else
    :: atomic { L != 0 && L % 2 == 0 -> Look(L); holder = OWNER(cur) } -> goto wait_announce
    :: atomic { L % 2 == 1 -> Look(L); holder = OWNER(cur) } -> goto wait_watch
#endif
    fi;
wait_take:
    if
    :: atomic { L == 0 -> L = WORD(r); HELD(me) } -> goto wait_done
    :: atomic { L != 0 -> cur = 0 } -> goto wait_look
    fi;
#ifndef OLD_WAKE
wait_announce:                                          /* set the waiters bit */
    if
    :: atomic { L == cur -> L = cur + 1; cur = cur + 1 } -> goto wait_watch
    :: atomic { L != cur -> cur = 0; holder = 0 } -> goto wait_look
    fi;
#endif
wait_watch:
    recWatching[r] = holder;                            /* wait_watch */
    if
    /* wait_recheck and wait_handle in one step.  Sound: the handle read
       reads recThread[holder], which only the sweep's free writes while the
       record is in use; a recheck that finds the word unchanged comes before
       the sweeper's take (the word names the sweeper from its take to its
       give-back), and the watch came before the recheck, so every look of
       that sweep at the watchers sees this one and it does not free the
       record: no step of another thread between the two reads changes what
       the second reads.  The handle counts as waited on from here (stricter
       than the code, which waits a step later). */
    :: atomic { L == cur -> committed[me] = holder;
                hh = recThread[holder]; assert(hh != NONE && !closed[hh]); waitsOn[me] = hh }
    :: atomic { L != cur -> skip } -> goto wait_unwatch
    fi;
    if                                                  /* wait_sleep: the holder's end first, */
    :: atomic { ended[hh] -> waitsOn[me] = NONE } ->    /* as the lowest index wins */
       if                                               /* wait_takeover */
       :: atomic { NAMES(L, holder) -> L = TAKEN_OVER(r); committed[me] = NONE; HELD(me) } -> goto wait_done
       :: atomic { !NAMES(L, holder) -> skip }
       fi
#ifdef OLD_WAKE
    :: atomic { !ended[hh] && wake -> wake = 0; waitsOn[me] = NONE }
#else
    :: atomic { !ended[hh] && recEvent[r] -> recEvent[r] = 0; waitsOn[me] = NONE }
#endif
    fi;
wait_unwatch:
    atomic { recWatching[r] = NONE; committed[me] = NONE; cur = 0; holder = 0; hh = 0; goto wait_look };
wait_done:
    /* wait_unwatch after a take, then wait_done: the code's two stores, in
       one step here as in the first model of this protocol. */
    atomic {
        recWatching[r] = NONE; recWaiting[r] = 0; committed[me] = NONE;
        cur = 0; seen = 0; looks = 0; holder = 0; hh = 0
    };
#ifdef OLD_WAKE
    waiters--;
    atomic { if :: waiters > 0 -> wake = 1 :: else fi }
#else
    skip
#endif
}

inline Take(me, r) {
    if
    :: atomic { L == 0 -> L = WORD(r); HELD(me) }       /* take_fast */
    :: L != 0 -> TakeContended(me, r)                   /* take_fast failed */
    fi
}

/* give: the exchange, branched on the waiters bit it read.  give_walk: each
   record is named in the giver's own watch (give_pin) before its waiting
   mark and event are read (give_set), and the event is set in a step of its
   own; the sweep frees no watched record and clears a freed record's waiting
   mark before it looks at the watchers.  The code loads the mark and then the
   event; the model reads both in one step, since nothing a give-back can meet
   falls between them: a sweep that looked at the watchers after the pin
   frees nothing here, one that looked before it had cleared the mark, and a
   record claimed again meanwhile has its new thread's event, made before
   that thread marks itself waiting (the code skips an event still null).

   -DONE_STEP_SET: the read of the mark and event and the set are one step,
   and the pin is left out.  The read and the set as one step: the pin keeps
   a free of the record out of the interval between them (the configurations
   without -DONE_STEP_SET check this: the free asserts that no live giver has
   read the event it closes), and of what else can fall there only the
   waiter's own wake conflicts with the set: if the record is still marked
   waiting at the set, the read can be taken then, with the set; if its
   thread has meanwhile taken the lock and cleared its mark, it takes the
   lock once per life and never waits on that event again (a freed record's
   event is closed), so the event left set is never looked at.  The pin left
   out: with the set in the same step as the read, the pin keeps nothing safe
   that the assertions look at; without it a sweep sees fewer watchers and
   may free more, and a sweep may always leave a record for a later sweep
   (Sweeper), so every run of the model with the pin is a run of this one,
   with the same steps but the pins (only the sweep reads a giver's watch). */
inline GiveBack(me, r) {
#ifdef OLD_WAKE
    atomic { inHeld[me] = 0; L = 0 };                   /* give */
    atomic { if :: waiters > 0 -> wake = 1 :: else fi }  /* give_wake */
#else
    if
    :: atomic { L % 2 == 0 -> inHeld[me] = 0; L = 0 }   /* give: no waiters */
#ifdef ONE_STEP_SET
    /* The giver's own record is left out of the walk: no one else marks it
       waiting, and the giver cleared its own mark before it held the lock, so
       its set does nothing (a step without effect, whose removal loses no
       state but its own). */
    :: atomic { L % 2 == 1 -> inHeld[me] = 0; L = 0; q = 0; if :: q == r -> q++ :: else fi } ->
       do                                               /* give_set, record by record */
       :: atomic {
              if :: recWaiting[q] -> assert(evOpen[q]); recEvent[q] = 1 :: else fi;
              q++; if :: q == r -> q++ :: else fi;
              if :: q >= NREC -> q = 0; break :: else fi
          }
       od
#else
    :: atomic { L % 2 == 1 -> inHeld[me] = 0; L = 0; q = 0 } ->   /* give: the bit was set */
       do
       :: atomic { q < NREC -> recWatching[r] = q }     /* give_pin */
          if                                            /* give_set: the mark, then the event read */
          :: atomic { recWaiting[q] -> assert(evOpen[q]); setting[me] = q }
             atomic { assert(evOpen[q]); recEvent[q] = 1; setting[me] = NONE; q++ }  /* SetEvent */
          :: atomic { !recWaiting[q] -> q++ }
          fi
       :: atomic { q == NREC -> recWatching[r] = NONE; q = 0 } -> break
       od
#endif
    fi
#endif
}

#define END_LIFE(me) ended[h] = 1; alive[me] = 0; h = 0; r = 0; life++

proctype Worker(byte me; byte lives) {
    byte h, r, cur, seen, looks, holder, hh, q;
    byte life = 0;
end_start:
    {
        Claim(me, life < lives && MAY_START(me));
        Take(me, r);
        GiveBack(me, r);
        if
        :: recRetired[r] = 1                            /* detach */
        :: life + 1 == lives -> goto end_parked         /* lives on */
        :: atomic { END_LIFE(me); goto end_start }      /* ends without a detach */
        fi;
        atomic { END_LIFE(me); goto end_start };
end_parked:
        (false)
    } unless {
        /* ended: the killer's rendezvous; the locals back to their first
           values, and on to the next life if there is one */
        atomic { kill[me]?1 -> h = 0; r = 0; cur = 0; seen = 0; looks = 0; holder = 0; hh = 0; q = 0;
                 life++; goto end_start }
    }
}

/* A record the sweep may give back, other than the sweeper's own.  Once true
   it stays true until this sweep frees the record: "retired" is cleared and
   the handle taken out only by the free, and the word names the sweeper
   throughout.  So where the code tests each record as it comes to it, the
   model may test it earlier, in the sweeper's previous step (NEXT_CAND):
   a record found not to be a candidate then was not one before either. */
#define CAND(q) ((q) != r && recThread[q] != NONE && recRetired[q] && !NAMES(L, q))
#define NEXT_CAND \
    do \
    :: q < NREC && !CAND(q) -> q++ \
    :: else -> break \
    od; \
    if :: q == NREC -> q = 0; goto swept :: else fi

proctype Sweeper() {
    byte h, r, cur, seen, looks, holder, hh, q, hq;
    byte life = 0;
end_start:
    {
        Claim(SWEEPER, life == 0);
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
                    if
                    :: atomic { WATCHED(q) -> skip }
                    :: atomic { !WATCHED(q) -> skip } ->
                       atomic {
                           assert(!NAMES(L, q));
                           NO_OTHER(committed, q, NONE);
                           NO_OTHER(setting, q, NONE);
                           recRetired[q] = 0; evOpen[q] = 0; recEvent[q] = 0;
                           hq = recThread[q]; recThread[q] = NONE
                       };
                       atomic { NO_OTHER(waitsOn, hq, NONE); closed[hq] = 1 }
                    fi
                 :: else -> skip
                 fi
              :: else -> skip
              fi
           :: else -> skip
           fi;
           q++
        :: else -> break
        od;
        atomic { q = 0; hq = 0; END_LIFE(SWEEPER); goto end_start }
#else
        Take(SWEEPER, r);
        /* sweep_look, sweep_ended, sweep_clear, over every record as one
           step.  The sweeper holds the lock, so the word names none of the
           others; a record's handle, once there, stays until a sweep frees
           it, and "retired" and "ended" only ever become true meanwhile: a
           look at one record in the middle of other threads' steps sees what
           one of the two orders shows. */
        atomic {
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
            q = 0; hq = 0;
            NEXT_CAND
        };
        do
        /* sweep_watchers: one look at every record's watch, taken as one
           step: each watcher's announcement falls before or after the look
           at its own record, and either order is explored. */
        :: atomic { WATCHED(q) -> q++; NEXT_CAND }      /* watched: a later sweep frees it */
#ifdef ONE_STEP_SET
        :: atomic { !WATCHED(q) -> q++; NEXT_CAND }     /* left for a later sweep (see GiveBack) */
#endif
        :: atomic { !WATCHED(q) -> skip } ->
           atomic {                                     /* sweep_free, sweep_release */
               assert(!NAMES(L, q));
               NO_OTHER(committed, q, NONE);
               NO_OTHER(setting, q, NONE);
               recRetired[q] = 0;
               evOpen[q] = 0; recEvent[q] = 0;          /* its event closed with it */
               hq = recThread[q]; recThread[q] = NONE
           };
           atomic {                                     /* sweep_close */
               NO_OTHER(waitsOn, hq, NONE); closed[hq] = 1; hq = 0;
               q++; NEXT_CAND
           }
        od;
swept:
        GiveBack(SWEEPER, r);
        atomic { END_LIFE(SWEEPER); goto end_start }
#endif
    } unless {
        atomic { kill[SWEEPER]?1 -> h = 0; r = 0; cur = 0; seen = 0; looks = 0; holder = 0; hh = 0; q = 0; hq = 0;
                 life++; goto end_start }
    }
}

/* The killer: ends a live thread at whatever step it is at.  The send is
   taken only together with the victim's escape (a rendezvous), so the
   victim stops in the same transition.  A run makes exactly as many kills as
   its budget, chosen at the start: a killer that may still kill could always
   end a waiter left blocked, and the state would not count as an end state;
   the run with the budget spent shows it. */
#define KILL(v) \
    :: atomic { kills < budget && alive[v] -> \
                kills++; ended[handleOf[v]] = 1; alive[v] = 0; \
                inHeld[v] = 0; committed[v] = NONE; waitsOn[v] = NONE; setting[v] = NONE; kill[v]!1 }

active proctype Killer() {
end_kill:
    do
    KILL(0)
    KILL(1)
#if NP > 2
    KILL(2)
#endif
#if NP > 3
    KILL(3)
#endif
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
        :: i < NP -> committed[i] = NONE; waitsOn[i] = NONE; setting[i] = NONE; handleOf[i] = NONE; i++
        :: else -> break
        od;
        i = 0;
        do
        :: budget < KILLS -> budget++
        :: break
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
