// The child's command line and the environment variables it inherits.
#pragma once

// Main thread: makes the child's environment block for the_run.child_folder; the launcher's own
// is left as it is; a block that cannot be had is a reported failure.
void set_child_environment();
// The block set_child_environment made, for CreateProcessW (CREATE_UNICODE_ENVIRONMENT), sorted by name.
wchar_t *child_environment_block();
// Main thread: the child's line, {APP_DIR} as the_run.child_folder; one too long is a reported failure.
wchar_t *build_child_command_line();
// Reports a line too long for the child with {APP_DIR} as `folder`, before anything is unpacked.
void check_child_command_line(const wchar_t *folder);

// The command line for `arguments`, element 0 replaced by `program`;
// nullptr when it is too long for CreateProcessW, as for the next.
wchar_t *compose_child_command_line(const wchar_t *program, wchar_t **arguments, int count);

// `program`, quoted as an argument, then `caller_line` after its element 0
// exactly as it stands, separators included.
wchar_t *compose_child_command_line_as_written(const wchar_t *program, const wchar_t *caller_line);
// Where `line`'s element 0 ends, as CreateProcessW's parsing reads it: its separators after it included.
const wchar_t *after_element_zero(const wchar_t *line);
