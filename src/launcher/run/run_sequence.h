// The launcher's life from entry to exit.
#pragma once

unsigned long run_sequence(int argument_count, wchar_t **arguments);

// Unpacks the payload into target_directory, checks the whole frame and, in
// cached mode, puts the copy in place; an interruption ends the run here.
void unpack_into_target_directory(bool healing = false);
