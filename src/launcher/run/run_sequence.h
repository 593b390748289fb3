// The launcher's life from entry to exit.
#pragma once

// The whole run: from the arguments to the child's exit status, which it returns; a failure
// reported on the way, or an interruption, ends the process instead.
unsigned long run_sequence(int argument_count, wchar_t **arguments);

// Where the child's copy is, and so what the run's end removes.
enum class child_copy {
    per_run,       // a per-run folder: removed at the end
    warm,          // the version's folder as an earlier start left it, taken without unpacking
    put_in_place,  // the version's folder, this run's copy moved into place (or another start's, whole, taken)
    own_copy,      // cached mode, but this run's copy could not be put in place: removed at the end
};

// Unpacks the payload into the_run.target_directory, checks the whole frame and, in cached
// mode, puts the copy in place (`healing`: whatever the folder's record says); main thread;
// returns where the child's copy is; an interruption ends the process here.
child_copy unpack_into_target_directory(bool healing = false);
