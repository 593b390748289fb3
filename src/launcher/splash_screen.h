// The splash window and the feedback file through which the child dismisses it.
#pragma once

void poll_splash_feedback();
