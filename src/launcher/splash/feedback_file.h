// The splash feedback file in TEMP, which the child removes to dismiss the splash.
#pragma once

// Main thread, before the splash thread starts: creates the file (or reuses this launcher's
// own leftover of the same process id) at the_run.feedback_file_path; false when its path
// cannot be had, and then there is no feedback file to watch.
bool create_feedback_file();
// Any thread: whether a file stands at the feedback file's path, whoever made it.
bool feedback_file_exists();
// Any thread: whether the launcher's own file was there and is gone (the child removed it).
bool feedback_file_removed();
// Any thread, any number of times: removes the file, as itself, if it is the launcher's own.
void remove_feedback_file();
