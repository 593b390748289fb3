// The launcher's life from entry to exit.
#pragma once

unsigned long run_sequence(int argument_count, wchar_t **arguments);
