// Versions as the product's folders name them: "1.10.2" and the like.
#pragma once

// Whether `name` parses as a version and is strictly lower than `than`
// (which must parse too); a name of anything but digits split by single
// dots is no version.
bool is_lower_version(const wchar_t *name, const wchar_t *than);

// Whether `name` is a version lower than this launcher's own.
bool is_older_version(const wchar_t *name);
