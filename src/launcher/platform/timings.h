// The launcher's waits, pauses and budgets, in one place.
#pragma once

// Each field in milliseconds, but for the count of retries. The product
// runs with product_timings: nothing in the launcher writes `timings`, and
// nothing outside it (no environment, no file, no resource) reaches it. A
// test build of the launcher, or a test that links the modules, sets its
// own before the run starts, so that a five-second wait takes a test a
// fraction of that.
struct launcher_timings {
    // A child that lives longer than sweep_delay has started (loaded its
    // DLLs) before the stale sweep competes with it for the disk; one that
    // ends sooner lets the sweep run for at most sweep_grace after its end.
    unsigned long sweep_delay;
    unsigned long sweep_grace;
    // An interrupted run gives its child this long to end by itself.
    unsigned long child_grace;
    // An interruption waits this long, at most, for the writing to stop,
    // looking every stop_poll.
    unsigned long unpacking_stop_wait;
    unsigned long stop_poll;
    // What the system gives a console handler for a closed console, a
    // logoff or a shutdown, and a program at the session's end, before it
    // ends the process: the unpacking's stop, the child's grace and the
    // removal share it, and the removal keeps removal_reserve of it.
    unsigned long system_deadline;
    unsigned long removal_reserve;
    // A message box closes itself after this long, so that a launcher that
    // a scheduled task started never hangs on it.
    unsigned long message_box_lifetime;
    // A removal or move that the system refuses is tried again this many
    // times, with refusal_pause between tries.
    unsigned long refusal_retries;
    unsigned long refusal_pause;
    // The version lock is polled every lock_poll; a lock refused otherwise
    // than by its holder is given up after lock_refused_patience, and one
    // held by another start after lock_wait (that start is hung, or stuck
    // on a failing disk): this start then goes on without it.
    unsigned long lock_poll;
    unsigned long lock_refused_patience;
    unsigned long lock_wait;
    // The splash thread waits at most this long for the unpacking's threads
    // to run before it loads the window system (platform/window_system_gate.h).
    unsigned long window_system_hold;
};

constexpr launcher_timings product_timings = {
    1000,   // sweep_delay
    250,    // sweep_grace
    5000,   // child_grace
    4000,   // unpacking_stop_wait
    10,     // stop_poll
    4500,   // system_deadline: Windows gives about 5 s
    1500,   // removal_reserve
    60000,  // message_box_lifetime
    20,     // refusal_retries: about two seconds in all
    100,    // refusal_pause
    15,     // lock_poll
    2000,   // lock_refused_patience
    120000, // lock_wait
    100,    // window_system_hold
};

extern launcher_timings timings;
