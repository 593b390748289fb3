// Path templates: "{NAME}" stands for a value known only at run time.
#pragma once

#include <cstddef>

// `path_template` with each variable expanded into `output` of `capacity` units; false when a
// variable gives nothing or the result does not fit.
bool expand_path_template(wchar_t *output, const wchar_t *path_template, std::size_t capacity);

// `path` in the system's one full form (separators as "\\", "." and ".."
// resolved, no trailing separator but a drive's); false when it has none
// that fits.
bool bring_to_full_form(wchar_t *path, std::size_t capacity);

// The folder the template's first variable names ({TEMP}, {HOME} and
// {CACHE_DIR} name their folder, {PROGRAM} and {PROGRAM_BASE} the
// launcher's), in full form; empty when the template starts otherwise or
// the variable gives nothing.
void expand_template_root(wchar_t *root, const wchar_t *path_template, std::size_t capacity);

// A target template expanded into its full form, which must lie inside the
// folder its first variable names; false for an expansion that fails, or a
// path that resolves outside that folder or to that folder itself.
bool expand_target_template(wchar_t *output, const wchar_t *path_template, std::size_t capacity);
