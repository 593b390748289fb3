// The splash feedback file in TEMP, which the child removes to dismiss the splash.
#pragma once

void create_feedback_file();
bool feedback_file_exists();
void remove_feedback_file();
