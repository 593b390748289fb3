// The child's command line and the environment variables it inherits.
#pragma once

// Makes the child's environment block; the launcher's own is left as it is.
void set_child_environment();
// The block for CreateProcessW (CREATE_UNICODE_ENVIRONMENT), sorted by name.
wchar_t *child_environment_block();
// The child's line, {APP_DIR} as the folder it runs from; one too long is reported.
wchar_t *build_child_command_line();
// Reports a line too long for the child with {APP_DIR} as `folder`, before anything is unpacked.
void check_child_command_line(const wchar_t *folder);

// The command line for `arguments`, element 0 replaced by `program`;
// nullptr when it is too long for CreateProcessW, as for the next.
wchar_t *compose_child_command_line(const wchar_t *program, wchar_t **arguments, int count);

// `program`, quoted as an argument, then `caller_line` after its element 0
// exactly as it stands, separators included.
wchar_t *compose_child_command_line_as_written(const wchar_t *program, const wchar_t *caller_line);
const wchar_t *after_element_zero(const wchar_t *line);
