/* The shared ring of records between processes: one writer at a time (the
   owner of the reader mutex), a taker that copies a slot between two reads of
   its stamp.  A writer may die anywhere; the next one (the mutex passed on as
   abandoned) goes on from `published`.  Checked: a record the taker keeps is
   whole and is the one it asked for; records kept come in increasing order,
   one after another unless the taker fell behind; a slot stamp that matches
   neither the record asked for nor a later one never occurs (no record is
   dropped for an honest writer); the taker ends.  Each statement is one
   atomic word access, as the library makes them (x86 orders them with the
   fences the code has; the model does not relax order).
   R slots, N records: small, but every wrap-around and lap is reached. */
#define R 2
#define N 6

byte stamp[R];   /* sequence * 2, plus 1 while the writer writes the slot */
byte w1[R];      /* two words of the record; a whole record has both = sequence */
byte w2[R];
byte published = 0;
bool firstGone = false;   /* the first writer has ended (done or died): the mutex passes on */

inline write(n) {
  stamp[n % R] = n * 2 + 1;
  w1[n % R] = n;
  w2[n % R] = n;
  stamp[n % R] = n * 2;
  published = n
}

/* The first reader: may die before, inside or after any record. */
active proctype FirstWriter() {
  byte n;
  do
  :: published < N ->
     n = published + 1;
     if
     :: true -> write(n)
     :: true -> stamp[n % R] = n * 2 + 1; break            /* dies marking the slot */
     :: true -> stamp[n % R] = n * 2 + 1; w1[n % R] = n; break  /* dies inside the copy */
     :: true -> stamp[n % R] = n * 2 + 1; w1[n % R] = n; w2[n % R] = n; stamp[n % R] = n * 2; break
                                                           /* dies before it advanced `published` */
     :: true -> break                                      /* dies between records */
     fi
  :: else -> break
  od;
  firstGone = true
}

/* The next reader takes the abandoned mutex and goes on from `published`. */
active proctype SecondWriter() {
  byte n;
  firstGone;
  do
  :: published < N -> n = published + 1; write(n)
  :: else -> break
  od
}

active proctype Taker() {
  byte next = 1;
  byte lastKept = 0;
  bool fellBehind = false;
  byte p, before, after, a, b;
  do
  :: next > N -> break
  :: next <= N ->
     p = published;
     if
     :: p == next - 1 -> skip                       /* nothing yet */
     :: p - (next - 1) > R -> next = p + 1; fellBehind = true
     :: p - (next - 1) > 0 && p - (next - 1) <= R ->
        before = stamp[next % R];
        a = w1[next % R];
        b = w2[next % R];
        after = stamp[next % R];
        if
        :: before == next * 2 && after == before ->
           assert(a == next && b == next);
           assert(next > lastKept);
           assert(fellBehind || next == lastKept + 1);
           lastKept = next;
           fellBehind = false;
           next++
        :: else ->
           /* overwritten while or before it was copied: behind */
           assert(after != before || before / 2 > next);
           next = published + 1;
           fellBehind = true
        fi
     fi
  od
}
