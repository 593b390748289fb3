// The splash feedback file in TEMP, which the child removes to dismiss the splash.
#pragma once

// False when its path cannot be had: then there is no feedback file to watch.
bool create_feedback_file();
bool feedback_file_exists();

// The launcher's own file was there and is gone: the child removed it.
bool feedback_file_removed();
void remove_feedback_file();
